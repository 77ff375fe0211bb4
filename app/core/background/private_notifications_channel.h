// The app's side of the private-notifications channel: native wake-ups go to
// the wake coordinator, open requests to the open policy.
#pragma once

#include <functional>

#include "core/background/background_wake_coordinator.h"
#include "core/background/method_channel.h"
#include "core/background/notification_open_policy.h"

// "backgroundEnvelopeIndexChanged" with a map of texts accountId and
// deviceId answers the coordinator's request (false for other arguments);
// "openDiscussions" records the request and calls `scheduleOpen`, answering
// none; any other method answers none.
MethodChannel::Handler privateNotificationsCallHandler(BackgroundWakeCoordinator& coordinator,
                                                       NotificationOpenPolicy& openPolicy,
                                                       std::function<void()> scheduleOpen);
