/*
 * Checks how signers and signature key pairs travel between raw bytes and JSON, and how key
 * material is handled on the way. A signer document carries the private key, the public key and a
 * numeric scheme, while the public document of a key pair leaves the private key out. Tables of
 * documents fix which forms the readers accept and the exact wording of many refusals. Further
 * tests require that error texts quote no private key byte, that damaged input ends in a value or
 * an error, and that buffers holding secrets are zeroed before release.
 */
#include "engine/keys.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "wipe_recorder.h"

namespace kestrel::engine {
namespace {

using ::testing::StartsWith;

// The length comes from the string, so zero bytes inside a mutated document reach the parser. A
// literal passed as const char* would end at its first zero byte.
mls::SecureBytes S(const std::string& s) { return mls::SecureBytes(std::string_view(s)); }
mls::Bytes B(const std::string& s) { return mls::Bytes(s.begin(), s.end()); }
std::string str(const mls::SecureBytes& b) { return std::string(b.begin(), b.end()); }
std::string str(const mls::Bytes& b) { return std::string(b.begin(), b.end()); }

struct Accepted {
  const char* json;
  mls::Bytes private_key;
  mls::Bytes public_key;
  uint16_t scheme;
};

// The accepted cases show that fields may come in any order, unknown members are skipped even when
// nested or repeated, and a plain array is read by position as private, public, scheme. Empty key
// arrays pass as well, so reading does not check key lengths.
TEST(SignerFromJson, AcceptedForms) {
  const Accepted cases[] = {
      {R"({"private":[1,2],"public":[3],"scheme":2055})", {1, 2}, {3}, 2055},
      {R"({"scheme":2055,"extra":{"a":[1,{"b":null}],"c":"x"},"public":[3],"private":[1,2]})",
       {1, 2},
       {3},
       2055},
      {" {\n \"private\" : [ 0 , 255 ] ,\t\"public\":[ ], \"scheme\" : 1027 } \n", {0, 255}, {}, 1027},
      {R"([[1,2],[3],2055])", {1, 2}, {3}, 2055},
      {R"({"x":1,"x":[2],"private":[],"public":[],"scheme":2055})", {}, {}, 2055},
      // ED448: accepted although no ciphersuite of the API uses it.
      {R"({"private":[7],"public":[8],"scheme":2056})", {7}, {8}, 2056},
      {R"({"private":[7],"public":[8],"scheme":2310})", {7}, {8}, 2310},
      // The compact form of every number width.
      {R"({"private":[0,9,10,99,100,255],"public":[],"scheme":2055})", {0, 9, 10, 99, 100, 255}, {}, 2055},
  };
  for (const Accepted& c : cases) {
    auto signer = signer_from_json(S(c.json));
    ASSERT_TRUE(signer.ok()) << c.json << ": " << signer.error();
    EXPECT_EQ(signer->private_key.to_bytes(), c.private_key) << c.json;
    EXPECT_EQ(signer->public_key, c.public_key) << c.json;
    EXPECT_EQ(static_cast<uint16_t>(signer->scheme), c.scheme) << c.json;
  }
}

struct Refused {
  const char* json;
  const char* error;  // full text when it ends with no "..." marker, else a prefix
  // Decides the comparison: true requires the whole text, false just its beginning. Cases with
  // false can leave out the line and column at the end.
  bool exact;
};

// Where a position is checked, it is the column the reader had reached. The repeated `private`
// ends at column 24 with its closing quote. For [256] the digits take columns 13 to 15 and the
// error says 16, since a number ends when the character after it is read. An unknown scheme such
// as 1 fits u16 and parses, so it is refused afterwards with a text that has no "Failed to
// deserialize signer" prefix, whereas 65536 is already a parsing error.
TEST(SignerFromJson, RefusedForms) {
  const Refused cases[] = {
      {R"({"private":[1],"private":[1],"public":[3],"scheme":2055})",
       "Failed to deserialize signer: duplicate field `private` at line 1 column 24", true},
      {R"({"private":[1],"public":[3]})",
       "Failed to deserialize signer: missing field `scheme` at line 1 column 28", true},
      {R"([[1,2],[3]])",
       "Failed to deserialize signer: invalid length 2, expected 3 elements in sequence at line 1 column 11",
       true},
      {R"([[1,2],[3],2055,1])",
       "Failed to deserialize signer: invalid length 4, expected 3 elements in sequence", false},
      {R"({"private":[1],"public":[256],"scheme":2055})",
       "Failed to deserialize signer: invalid value: integer `256`, expected u8", false},
      {R"({"private":[1],"public":[-1],"scheme":2055})",
       "Failed to deserialize signer: invalid type: integer `-1`, expected u8", false},
      {R"({"private":[1],"public":[1.0],"scheme":2055})",
       "Failed to deserialize signer: invalid type: floating point `1.0`, expected u8", false},
      // Inside the private key a value is named, never quoted.
      {R"({"private":[256],"public":[3],"scheme":2055})",
       "Failed to deserialize signer: invalid value: integer, expected u8 at line 1 column 16", true},
      {R"({"private":[-1],"public":[3],"scheme":2055})",
       "Failed to deserialize signer: invalid type: integer, expected u8 at line 1 column 15", true},
      {R"({"private":[1.0],"public":[3],"scheme":2055})",
       "Failed to deserialize signer: invalid type: floating point, expected u8 at line 1 column 16", true},
      {R"({"private":[true],"public":[3],"scheme":2055})",
       "Failed to deserialize signer: invalid type: boolean `true`, expected u8", false},
      {R"({"private":[1,2.],"public":[3],"scheme":2055})",
       "Failed to deserialize signer: parse error at line 1, column 17: syntax error while parsing value - "
       "invalid number; expected digit after '.'",
       true},
      {R"({"private":[[1]],"public":[3],"scheme":2055})",
       "Failed to deserialize signer: invalid type: sequence, expected u8", false},
      {R"({"private":{"a":1},"public":[3],"scheme":2055})",
       "Failed to deserialize signer: invalid type: map, expected a sequence", false},
      {R"({"private":"AQI=","public":[3],"scheme":2055})",
       "Failed to deserialize signer: invalid type: string, expected a sequence", false},
      {R"({"private":[1],"public":[3],"scheme":65536})",
       "Failed to deserialize signer: invalid value: integer `65536`, expected u16", false},
      {R"({"private":[1],"public":[3],"scheme":"2055"})",
       "Failed to deserialize signer: invalid type: string, expected u16", false},
      {R"({"private":[1],"public":[3],"scheme":null})",
       "Failed to deserialize signer: invalid type: null, expected u16", false},
      {R"("signer")",
       "Failed to deserialize signer: invalid type: string, expected struct SerializableSigner", false},
      {R"({"private":[1],"public":[3],"scheme":2055} x)", "Failed to deserialize signer: ", false},
      {R"({"private":[1],"public":[3],"scheme":2055}{})", "Failed to deserialize signer: ", false},
      {R"({"private":[1,2},"public":[3],"scheme":2055})", "Failed to deserialize signer: ", false},
      {"", "Failed to deserialize signer: ", false},
      {R"({"private":[01],"public":[3],"scheme":2055})", "Failed to deserialize signer: ", false},
      {R"({"private":[1,],"public":[3],"scheme":2055})", "Failed to deserialize signer: ", false},
      {R"({"private":[1],"public":[3],"scheme":02055})", "Failed to deserialize signer: ", false},
      {R"({"private":[1],"public":[3],"scheme":2055)", "Failed to deserialize signer: ", false},
      {R"({"private":[1],"public":[3],"scheme":1})", "Invalid signature scheme: 1", true},
      {R"({"private":[1],"public":[3],"scheme":0})", "Invalid signature scheme: 0", true},
  };
  for (const Refused& c : cases) {
    auto signer = signer_from_json(S(c.json));
    ASSERT_FALSE(signer.ok()) << c.json;
    if (c.exact) {
      EXPECT_EQ(signer.error(), c.error) << c.json;
    } else {
      EXPECT_THAT(signer.error(), StartsWith(c.error)) << c.json;
    }
  }
}

TEST(SignerFromJson, ErrorTextsHoldNoByteOfTheKey) {
  // Every key byte is a three-digit number that no position in these short
  // documents reaches, so any of them in an error text is a quoted key byte.
  const char* const key_bytes[] = {"237", "249", "218", "2370"};
  // The documents break at different points: inside a number, in an unfinished string, at a wrong
  // bracket, at a repeated field, after the end of the value and in a bad escape. Each takes
  // another path to an error text, and some put the digits outside the key field.
  const std::string cases[] = {
      R"({"private":[237,249,218.],"public":[3],"scheme":2055})",
      R"({"private":[237,249,218e],"public":[3],"scheme":2055})",
      R"({"private":[237,249,218e999],"public":[3],"scheme":2055})",
      R"({"private":[237,249,2370],"public":[3],"scheme":2055})",
      R"({"private":[237,249,-218],"public":[3],"scheme":2055})",
      R"({"private":[237,249,218.5],"public":[3],"scheme":2055})",
      R"({"private":[237,249,218x],"public":[3],"scheme":2055})",
      R"({"private":[237,249,"218],"public":[3],"scheme":2055})",
      R"({"private":"237,249,218)",
      "{\"private\":\"237,249\x01,218\"]}",
      R"({"private":[237,249,218)",
      R"({"private":[237,249,218}})",
      R"({"private":[237,249,218],"private":[237],"public":[3],"scheme":2055})",
      R"([[237,249,218.],[3],2055])",
      R"([[237,249,218],[3]])",
      R"({"private":[237,249,218],"public":[3],"scheme":2055} 237.)",
      R"({"private":[237,249,218],"public":[3],"scheme":2055,"x":"\u237)",
      // A quoted token that holds the library's own marker texts.
      "{\"private\":[237,249],\"x\":\"218 number overflow parsing '\xff\"}",
      "{\"private\":[237,249],\"x\":\"218; last read: '\xff\"}",
  };
  for (const std::string& json : cases) {
    auto signer = signer_from_json(S(json));
    ASSERT_FALSE(signer.ok()) << json;
    EXPECT_THAT(signer.error(), StartsWith("Failed to deserialize signer: ")) << json;
    for (const char* byte : key_bytes) {
      // The search is for substrings, so "237" also catches the out-of-range 2370 and a number
      // quoted together with its neighbours.
      EXPECT_EQ(signer.error().find(byte), std::string::npos) << json << " -> " << signer.error();
    }
    // The parser's phrase "last read" introduces the input it quotes, so it must be gone along
    // with the quote. In the last document the string itself contains that phrase after 218, so
    // cutting the text at the last occurrence instead of the first would leave 218 in the message.
    EXPECT_EQ(signer.error().find("last read"), std::string::npos) << signer.error();
  }
}

TEST(SignerFromJson, HostileInputNeverCrashes) {
  // Deep nesting inside a skipped member, and inside a key field.
  const std::string deep(20000, '[');
  EXPECT_FALSE(signer_from_json(S("{\"x\":" + deep)).ok());
  EXPECT_FALSE(signer_from_json(S("{\"private\":" + deep)).ok());
  // With 5000 balanced levels the document is valid, so it has to be accepted: depth inside a
  // skipped member is no reason to refuse it.
  auto skipped = signer_from_json(S("{\"x\":" + std::string(5000, '[') + std::string(5000, ']') +
                                    R"(,"private":[1],"public":[2],"scheme":2055})"));
  EXPECT_TRUE(skipped.ok()) << skipped.error();

  // Byte mutations of a valid document: every outcome is a value or an error.
  const std::string valid = R"({"private":[1,2,3],"public":[4,5],"scheme":2055,"x":{"y":[null,true,"s"]}})";
  // A fixed seed makes the sequence the same in each run, so a failing document can be reproduced.
  // The unsigned arithmetic wraps by definition.
  uint32_t state = 12345;
  for (int i = 0; i < 3000; ++i) {
    std::string doc = valid;
    // One to four edits, depending on the round. Two edits may hit the same position.
    const int edits = 1 + i % 4;
    for (int e = 0; e < edits; ++e) {
      state = state * 1103515245u + 12345u;
      // The low bits of such a generator repeat after short periods, so the position is taken from
      // higher ones.
      const std::size_t at = (state >> 8) % doc.size();
      state = state * 1103515245u + 12345u;
      // Takes bits 16 to 23, so any byte value can appear, including zero, quotes and invalid
      // UTF-8.
      doc[at] = static_cast<char>(state >> 16);
    }
    auto r = signer_from_json(S(doc));
    // Some mutations leave a valid document, for instance when they change just a letter of the
    // skipped member's name. Such a result must still carry a known scheme.
    if (r.ok()) {
      EXPECT_TRUE(is_known_signature_scheme(static_cast<uint16_t>(r->scheme)));
    }
  }
}

TEST(SignerFromJson, MalformedInputIsWipedBeforeRelease) {
  const std::string text = R"({"private":[11,22,33],"public":[3],"scheme":20)";
  // The recorder has to exist before the call, because it must see the wipes made during it.
  test::WipeRecorder recorder;
  auto signer = signer_from_json(S(text));
  ASSERT_FALSE(signer.ok());
  EXPECT_THAT(signer.error(), StartsWith("Failed to deserialize signer: "));
  // The temporary input buffer is gone once the call's statement ends, so its wipe has been
  // recorded by now. The test asks for at least one match because the number of buffers that held
  // the text is not part of the rule.
  EXPECT_GE(recorder.zeroed_with_content(text), 1);
}

TEST(SignerFromJson, AcceptedInputIsWipedToo) {
  const std::string text = R"({"private":[11,22,33],"public":[3],"scheme":2055})";
  test::WipeRecorder recorder;
  auto signer = signer_from_json(S(text));
  ASSERT_TRUE(signer.ok()) << signer.error();
  // The signer is still alive here and holds decoded key bytes, not JSON, so the match must come
  // from a buffer with the document text.
  EXPECT_GE(recorder.zeroed_with_content(text), 1);
}

TEST(SerializeSigner, CompactFormAndRoundTrip) {
  // Ciphersuite and keys are given separately, and the document records just the signature scheme
  // of the suite, here 1027. The suite itself cannot be read back from it.
  auto json = serialize_signer(MlsCiphersuite::MLS_128_DHKEMP256_AES128GCM_SHA256_P256,
                               mls::SecureBytes(mls::Bytes{1, 255, 0, 10}), mls::Bytes{0, 100});
  ASSERT_TRUE(json.ok()) << json.error();
  // The text is compared byte for byte: no spaces, fixed field order, and numbers of one to three
  // digits without padding.
  EXPECT_EQ(str(*json), R"({"private":[1,255,0,10],"public":[0,100],"scheme":1027})");

  auto signer = signer_from_json(*json);
  ASSERT_TRUE(signer.ok()) << signer.error();
  EXPECT_EQ(signer->private_key.to_bytes(), (mls::Bytes{1, 255, 0, 10}));
  EXPECT_EQ(signer->public_key, (mls::Bytes{0, 100}));
  EXPECT_EQ(signer->scheme, mls::crypto::SignatureScheme::EcdsaSecp256r1Sha256);
}

TEST(SerializeSigner, KeyBuffersAreWiped) {
  // Forty equal bytes are accepted as a key, so serialization does not check its length. In the
  // JSON each byte 0x5a appears as the decimal 90, so the result, still alive at the check, cannot
  // match this content. A match means that a buffer with the raw key was zeroed.
  const std::string private_text(40, '\x5a');
  test::WipeRecorder recorder;
  auto json = serialize_signer(MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519, S(private_text),
                               B("pub"));
  ASSERT_TRUE(json.ok());
  EXPECT_GE(recorder.zeroed_with_content(private_text), 1);
}

TEST(SignatureKeyPair, GeneratedForEveryCiphersuiteSignsAsItsSigner) {
  // Takes a fresh pair through the whole path for each supported suite: to JSON, back to a signer,
  // to a usable key, and then to a signature.
  for (MlsCiphersuite suite : supported_ciphersuites()) {
    auto pair = MlsSignatureKeyPair::generate(suite);
    ASSERT_TRUE(pair.ok()) << pair.error();
    const auto scheme = ciphersuite_signature_scheme(suite);
    EXPECT_EQ((*pair)->signature_scheme(), static_cast<uint16_t>(scheme));

    auto json = serialize_signer(suite, (*pair)->private_key(), (*pair)->public_key());
    ASSERT_TRUE(json.ok());
    auto signer = signer_from_json(std::move(*json));
    ASSERT_TRUE(signer.ok()) << signer.error();
    auto key = signer->key();
    ASSERT_TRUE(key.ok()) << key.error();
    // Ties the key rebuilt from JSON to the generated pair, so that swapped or mismatched halves
    // show up before signing.
    EXPECT_EQ(key->public_bytes(), (*pair)->public_key());
    const mls::Bytes message = {1, 2, 3};
    auto sig = key->sign(message);
    ASSERT_TRUE(sig.ok()) << sig.error();
    // The verifying key is built from the pair and the suite, not from the signer. A signer that
    // agreed just with itself would therefore fail the verification.
    auto pub = mls::crypto::SignaturePublicKey::from_bytes(scheme, (*pair)->public_key());
    ASSERT_TRUE(pub.ok());
    EXPECT_TRUE(pub->verify(message, *sig).ok());
  }
}

TEST(SignatureKeyPair, FromRawKeepsBytesUnchecked) {
  // Neither key has a length that ML-DSA-65 could use, and from_raw returns the pair directly with
  // no error to check. The scheme 0x0905 follows from the suite alone.
  auto pair = MlsSignatureKeyPair::from_raw(MlsCiphersuite::MLS_192_MLKEM768_AES256GCM_SHA384_MLDSA65,
                                            mls::SecureBytes(mls::Bytes{1}), mls::Bytes{2, 3});
  EXPECT_EQ(pair->private_key().to_bytes(), (mls::Bytes{1}));
  EXPECT_EQ(pair->public_key(), (mls::Bytes{2, 3}));
  EXPECT_EQ(pair->signature_scheme(), 0x0905);
}

TEST(SignatureKeyPair, PublicDocumentRoundTrip) {
  auto pair = MlsSignatureKeyPair::from_raw(MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519,
                                            mls::SecureBytes(mls::Bytes{9, 9}), mls::Bytes{4, 200});
  auto json = pair->serialize();
  ASSERT_TRUE(json.ok());
  // The private bytes 9, 9 must not appear in the output in any form, which comparing the whole
  // text ensures.
  EXPECT_EQ(str(*json), R"({"public":[4,200],"scheme":2055})");
  auto back = MlsSignatureKeyPair::deserialize_public(*json);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ((*back)->public_key(), (mls::Bytes{4, 200}));
  EXPECT_EQ((*back)->signature_scheme(), 2055);
  // The document has no private key, so the pair that is read back has an empty one and can serve
  // just as the public half.
  EXPECT_TRUE((*back)->private_key().empty());
}

TEST(SignatureKeyPair, PublicDocumentReadingRules) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: accepted
  };
  // The array form has two elements here, not three as for a signer, so [[4,200],2055,1] is too
  // long. A `private` member counts as an unknown one and is skipped, and the pair still ends up
  // without a private key.
  const Case cases[] = {
      {R"([[4,200],2055])", nullptr},
      {R"({"scheme":2055,"private":[1],"public":[4,200]})", nullptr},
      {R"([[4,200],2055,1])", "Failed to deserialize key pair: invalid length 3, expected 2 elements"},
      {R"({"public":[4,200],"public":[4,200],"scheme":2055})",
       "Failed to deserialize key pair: duplicate field"},
      {R"({"public":[4,200]})", "Failed to deserialize key pair: missing field `scheme`"},
      {R"({"public":[4,200],"scheme":1})", "Invalid signature scheme: 1"},
      {R"({"public":[4,200],"scheme":2055}])", "Failed to deserialize key pair: "},
  };
  for (const Case& c : cases) {
    auto pair = MlsSignatureKeyPair::deserialize_public(B(c.json));
    if (c.error == nullptr) {
      ASSERT_TRUE(pair.ok()) << c.json << ": " << pair.error();
      // One expected key serves all accepted cases, so a new accepted document has to carry the
      // public key 4, 200 too.
      EXPECT_EQ((*pair)->public_key(), (mls::Bytes{4, 200}));
      EXPECT_TRUE((*pair)->private_key().empty());
    } else {
      ASSERT_FALSE(pair.ok()) << c.json;
      EXPECT_THAT(pair.error(), StartsWith(c.error)) << c.json;
    }
  }
}

TEST(SignatureKeyPair, PrivateKeyIsWipedWhenReleased) {
  const std::string secret(48, '\x6b');
  test::WipeRecorder recorder;
  {
    // The pair lives in its own scope, so that its destructor runs before the recorder is asked.
    auto pair = MlsSignatureKeyPair::from_raw(MlsCiphersuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519,
                                              S(secret), B("pub"));
    // Forgets the wipes made while the pair was being built, such as that of the temporary key
    // buffer. What is counted afterwards comes from the release of the pair itself.
    recorder.clear();
  }
  EXPECT_GE(recorder.zeroed_with_content(secret), 1);
}

}  // namespace
}  // namespace kestrel::engine
