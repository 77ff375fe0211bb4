// The screens that the home screen and the root open, each given the REST
// client. The discussion that the conversations screen opens has a factory of
// its own (screens/discussion_destination.h), so that this one, which makes
// the conversations screen, is not included back by it.
#pragma once

#include <QWidget>

class ApiClient;

QWidget* makeConversationsScreen(ApiClient& api);
QWidget* makeDeviceLinkScreen(ApiClient& api);
QWidget* makePrivacyScreen(ApiClient& api);
