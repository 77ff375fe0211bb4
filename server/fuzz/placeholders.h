// The names fuzz_relay_requests puts in place of what only the running
// server knows: two accounts' session tokens, account and device ids, their
// conversation and an attachment of it. Each placeholder has the length of
// the value it stands for (a token is 43 characters, an id 22), so that a
// seed's Content-Length stays right once the values are put in.
#pragma once

#include <string_view>

namespace relay_fuzz {

inline constexpr std::string_view kTokenA = "@token-of-alice...........................@";
inline constexpr std::string_view kTokenB = "@token-of-bob.............................@";
inline constexpr std::string_view kAccountA = "@account-of-alice....@";
inline constexpr std::string_view kAccountB = "@account-of-bob......@";
inline constexpr std::string_view kDeviceA = "@device-of-alice.....@";
inline constexpr std::string_view kDeviceB = "@device-of-bob.......@";
inline constexpr std::string_view kConversation = "@conversation........@";
inline constexpr std::string_view kAttachment = "@attachment..........@";

inline constexpr std::size_t kTokenLength = 43;
inline constexpr std::size_t kIdLength = 22;
static_assert(kTokenA.size() == kTokenLength && kTokenB.size() == kTokenLength);
static_assert(kAccountA.size() == kIdLength && kAccountB.size() == kIdLength &&
              kDeviceA.size() == kIdLength && kDeviceB.size() == kIdLength &&
              kConversation.size() == kIdLength && kAttachment.size() == kIdLength);

// The passwords of the two accounts.
inline constexpr std::string_view kPasswordA = "alice's long password";
inline constexpr std::string_view kPasswordB = "bob's long password";

}  // namespace relay_fuzz
