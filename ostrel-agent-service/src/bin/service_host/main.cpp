// The service executable: the Windows service "OstrelAgent" or one of the
// helper roles, chosen by the first argument.
#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "agent_loop/process_entry.hpp"

int main(int argc, char** argv) {
  // GStreamer's pooled streaming threads (DTLS among them) outlive main, and
  // OpenSSL's exit handler would free the state they still hold: the
  // process's end releases it instead.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  const std::vector<std::string> arguments(argv, argv + argc);
  return ostrel::service::run_process(arguments, ostrel::service::default_process_entries());
}
