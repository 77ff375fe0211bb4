// The discussion screen as the screens that open it make it, without
// including it.
#pragma once

#include <QString>
#include <QWidget>
#include <memory>

#include "core/storage/secure_storage.h"

class ApiClient;
class ClientContext;

// The discussion of one conversation, titled `title`, over the given secure
// store and client context.
QWidget* makeDiscussionScreen(ApiClient& api, const QString& conversationId, const QString& title,
                              SecureStorage storage, std::shared_ptr<ClientContext> context);
