#pragma once
// The keys and ids of outside services the app starts with. Each is a setting: the default is a
// placeholder of the right form, and the environment variable named beside it replaces it (a
// build for the stores sets the real values there, never in the source).

#include <string>

struct AppSettings {
  std::string analyticsAppKey;       // KUILE_ANALYTICS_APP_KEY: 12 capital letters and digits
  std::string shareAppKey;           // KUILE_SHARE_APP_KEY: 12 lowercase hexadecimal characters
  std::string messengerAppId;        // KUILE_MESSENGER_APP_ID: 10 decimal digits
  std::string messengerAppKey;       // KUILE_MESSENGER_APP_KEY: 16 letters and digits
  std::string chatAppId;             // KUILE_CHAT_APP_ID: "lm" and 16 lowercase hexadecimal characters
  std::string chatAppSecret;         // KUILE_CHAT_APP_SECRET: 32 lowercase hexadecimal characters
  std::string microblogAppKey;       // KUILE_MICROBLOG_APP_KEY: 9 decimal digits
  std::string microblogAppSecret;    // KUILE_MICROBLOG_APP_SECRET: 32 lowercase hexadecimal characters
  std::string microblogRedirectUri;  // KUILE_MICROBLOG_REDIRECT_URI: a fixed web address
  std::string loginAppId;            // KUILE_LOGIN_APP_ID: 10 decimal digits (a 32-bit number)
  // KUILE_LOGIN_SERVER: "host:port" of one login server to use in place of the library's server
  // lists (a test login server); empty for the library's own.
  std::string loginServer;
  // The rest of what a build for another login server sets; empty keeps the library's value.
  // KUILE_LOGIN_SERVER_KEY: the server's public key, 98 hexadecimal digits (the uncompressed point).
  std::string loginServerKey;
  // KUILE_LOGIN_FALLBACK_PUBLIC_KEY and KUILE_LOGIN_FALLBACK_SHARE_KEY, set together: the pair used
  // when the key agreement fails, 50 hexadecimal digits (a compressed point) and 32.
  std::string loginFallbackPublicKey;
  std::string loginFallbackShareKey;
  // KUILE_LOGIN_HTTP_PORT: the port every HTTP login exchange posts to, 1 to 65535.
  std::string loginHttpPort;
  // KUILE_LOGIN_TRANSFER_PORT: the TCP port of every transfer command (the process report), 1 to 65535.
  std::string loginTransferPort;

  static AppSettings defaults();
  // The defaults with the environment's values over them.
  static AppSettings fromEnvironment();
};
