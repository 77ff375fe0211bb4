// The screens that the home screen and the root open, each given the REST
// client.
#pragma once

#include <QWidget>
#include <memory>

#include "core/storage/secure_storage.h"

class ApiClient;
class ClientContext;

QWidget* makeConversationsScreen(ApiClient& api);
QWidget* makeDeviceLinkScreen(ApiClient& api);
QWidget* makePrivacyScreen(ApiClient& api);

// The discussion of one conversation, titled `title`, over the given secure
// store and client context.
QWidget* makeDiscussionScreen(ApiClient& api, const QString& conversationId, const QString& title,
                              SecureStorage storage, std::shared_ptr<ClientContext> context);
