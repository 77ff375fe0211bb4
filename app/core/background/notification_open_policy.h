// A request from a notification to open the conversations, kept until the
// app can honour it.
#pragma once

class NotificationOpenPolicy {
 public:
  void request() { pending = true; }
  void clear() { pending = false; }
  // Consumes the request once the app is ready and has a navigator; answers
  // false (dropping the request) when an opening is already under way.
  bool takeIfReady(bool ready, bool hasNavigator, bool alreadyOpening) {
    if (!pending || !ready || !hasNavigator) return false;
    pending = false;
    return !alreadyOpening;
  }
  bool isPending() const { return pending; }

 private:
  bool pending = false;
};
