/*
 * Makes each screen behind a plain QWidget pointer, so callers compile without the screen classes;
 * no parent is passed.
 */
#include "screens/destinations.h"

#include "screens/conversations_screen.h"
#include "screens/device_link_screen.h"
#include "screens/privacy_screen.h"

QWidget* makeConversationsScreen(ApiClient& api) { return new ConversationsScreen(api); }
QWidget* makeDeviceLinkScreen(ApiClient& api) { return new DeviceLinkScreen(api); }
QWidget* makePrivacyScreen(ApiClient& api) { return new PrivacyScreen(api); }
