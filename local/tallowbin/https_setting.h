#pragma once

#include <memory>
#include <string>

#include "args/argset.h"
#include "base/error.h"
#include "tls/context_holder.h"

namespace tallowbin {

// loadHttps reads the certificate and key that the settings tlscert and
// tlskey name. With neither set, holder stays null and the port is plain
// HTTP. One without the other, a file that cannot be read or a key that does
// not belong to the certificate is an error that stops start-up. warning is a
// line for the log when the certificate is out of its validity ("" if not).
base::Error loadHttps(const args::ArgSet& settings, std::unique_ptr<tls::ContextHolder>& holder,
                      std::string& warning);

// httpsLine is the start-up line after the usual one: port p serves HTTPS.
std::string httpsLine(const std::string& p, const tls::ContextHolder& holder);

// reloadHttps reads both files again (SIGHUP, after a renewal): new
// connections get the new pair, open ones keep theirs. It logs the new
// serial, or why the old pair stays.
void reloadHttps(tls::ContextHolder& holder);

}  // namespace tallowbin
