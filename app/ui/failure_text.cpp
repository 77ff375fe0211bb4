/*
 * Rethrows the stored failure so that the catch order picks its text, AppException first; the
 * pointer must not be null.
 */
#include "ui/failure_text.h"

#include "core/base/app_errors.h"

namespace ui {

QString failureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const AppException& e) {
    return e.text();
  } catch (const std::exception& e) {
    return QStringLiteral("Exception: ") + QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("Exception: unknown failure");
  }
}

}  // namespace ui
