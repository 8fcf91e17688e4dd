// The client against TLS peers: a private CA the client trusts, and GET requests by URL.
#pragma once

#include "http/conn/tls.h"
#include "tests/integration/client_fixture.h"
#include "tests/integration/test_tls.h"

namespace testing_client {

class ClientTlsFixture : public ClientFixture {
 protected:
  testing_tls::TestCa ca;
  asio::ssl::context trusting = http::makeClientTlsContext(ca.file);

  void SetUp() override { clientSettings.dial.tlsContext = &trusting; }

  static Req get(std::string url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Req r;
    r.url = std::move(url);
    r.headers = std::move(headers);
    return r;
  }
};

}  // namespace testing_client
