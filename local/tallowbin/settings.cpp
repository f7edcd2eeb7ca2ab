#include "tallowbin/settings.h"

namespace tallowbin {

void appendSettings(args::ArgSet& set) {
  set.Append(args::STRING, "p", "port to serve", "8100");
  set.Append(args::STRING, "d", "static path to serve", "./public");
  // Both set: the port serves HTTPS (https_setting.h).
  set.Append(args::STRING, "tlscert", "PEM `file` of the HTTPS certificate and its chain", "");
  set.Append(args::STRING, "tlskey", "PEM `file` of the HTTPS certificate's private key", "");
}

}  // namespace tallowbin
