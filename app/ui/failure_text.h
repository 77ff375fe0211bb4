// The text form of a failure as screens show it after their prefix: the
// app's failures give their own text form, anything else "Exception: " and
// its message.
#pragma once

#include <QString>
#include <exception>

namespace ui {

QString failureText(const std::exception_ptr& failure);

}  // namespace ui
