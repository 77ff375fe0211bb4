// The screens that the home screen and the root open, each given the REST
// client.
#pragma once

#include <QWidget>

class ApiClient;

QWidget* makeConversationsScreen(ApiClient& api);
QWidget* makeDeviceLinkScreen(ApiClient& api);
QWidget* makePrivacyScreen(ApiClient& api);

// The discussion of one conversation, titled `title`.
QWidget* makeDiscussionScreen(ApiClient& api, const QString& conversationId, const QString& title);
