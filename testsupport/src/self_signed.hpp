#pragma once

#include <string>

namespace tarnel_testsupport::detail {

struct SelfSigned {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A new P-256 key and a self-signed certificate for the IP address
// 127.0.0.1, valid for a day, usable as its own trust anchor.
SelfSigned make_loopback_certificate();

}  // namespace tarnel_testsupport::detail
