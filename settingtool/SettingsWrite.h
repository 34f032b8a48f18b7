#pragma once
// What one press of the settings window's button writes, and the text mode
// with it: the values, checked whole first, then written key by key. Plain
// C++ over 8-bit text, so that the window and the terminal share every rule.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/Result.h"
#include "settingtool/ConnectionSettings.h"

namespace pellix::setting {

// The five values of the window's three panels, as the bytes the file and the
// Basic credential hold.
struct UserValues {
  std::string consumerKey;
  std::string consumerSecret;
  std::string accessToken;
  std::string accessTokenSecret;
  std::string account;
  std::string password;
};

// One OAuth value: its label in the window, its key in [USER], and whether it
// is entered masked.
struct OAuthField {
  std::string_view label;
  std::string_view key;
  bool secret;
  std::string UserValues::*value;
};

// In the window's order.
inline constexpr OAuthField kOAuthFields[] = {
    {"Consumer key:", "Consumer_key", false, &UserValues::consumerKey},
    {"Consumer secret: ", "Consumer_secret", true, &UserValues::consumerSecret},
    {"Access Token:", "Access_Token", false, &UserValues::accessToken},
    {"Access Token Secret:", "Access_Token_Secret", true, &UserValues::accessTokenSecret},
};
inline constexpr std::string_view kAccountLabel = "Account :";
inline constexpr std::string_view kPasswordLabel = "Pass Word:";
inline constexpr std::string_view kTokenLabel = "Basic Auth Encodeing : ";

// What the token field shows when the account and password are both empty
// and the stored ID_Pass is kept.
inline constexpr std::string_view kCredentialKept = "(ID_Pass kept: account and password empty)";
// What it shows when they are empty and the file holds no ID_Pass yet: no
// client can be let in until they are given.
inline constexpr std::string_view kNoCredential =
    "(no ID_Pass yet: enter the account and password your client will send)";

// A field as an error names it: its label without the colon and blanks
// ("Consumer secret: " gives "Consumer secret").
std::string FieldName(std::string_view label);

struct Written {
  bool credentialKept = false;
  bool digestStored = false;         // the file held an ID_Pass before the write
  std::string token;                 // the Basic token written as ID_Pass's digest, bare
  std::vector<SystemChange> system;  // the [SYSTEM] keys written or removed

  // What the token field shows.
  std::string TokenText() const;
};

// Checks every value, then writes the four OAuth values, ID_Pass and the
// connection keys changed from before to after (ConnectionChanges) to the
// file at path. A value that cannot be written comes back as "<field name>
// <reason>" and nothing is written. A write the system
// refuses throws EIniFileException: the keys before it stay written.
//
// An empty account and password would let in anyone who sends "Basic Og==",
// and a window opened only to change the keys leaves them empty: the stored
// ID_Pass is kept then.
//
// account names the section the OAuth values and ID_Pass go to: empty for
// [USER], else [USER:<account>], made when new. Its consumer fields left
// empty make the proxy use [USER]'s.
Result<Written> WriteSettings(const std::string& path, const UserValues& values,
                              const Connection& before, const Connection& after,
                              std::string_view account = {});

}  // namespace pellix::setting
