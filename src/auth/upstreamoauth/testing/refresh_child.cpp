// A gateway process in miniature for the two-process refresh test: it loads
// the connector's stored token, says "ready", waits for "go" on stdin, asks
// a persistent token source for a token and prints its access token.
//
//   refresh_child TOKEN_DIR NAME TOKEN_URL
#include <cstdio>
#include <iostream>
#include <string>

#include "src/auth/upstreamoauth/token_source.h"

using namespace orvik;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  auto store = std::make_shared<upstreamoauth::TokenStore>(argv[1]);
  auto tok = store->GetToken(argv[2]);
  if (!tok || !tok->has_value()) return 3;
  upstreamoauth::ClientConfig cfg{.client_id = "fake-client", .token_url = argv[3],
                                  .auth_style = upstreamoauth::AuthStyle::kInParams};
  auto src = store->NewPersistentTokenSource(argv[2], cfg, **tok, "");
  std::cout << "ready" << std::endl;
  std::string line;
  std::getline(std::cin, line);
  auto got = src->GetToken(base::Context::Background());
  if (!got) {
    std::cout << "error: " << got.error().message() << std::endl;
    return 1;
  }
  std::cout << got->access_token << std::endl;
  return 0;
}
