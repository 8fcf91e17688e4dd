// What the thread sanitizer is not to report, in the thread-sanitized builds only: races
// inside libraries it cannot see into, where nothing of ours is involved. The sanitizer reads
// this at start; CMakeLists.txt makes the linker keep it.
#if defined(__SANITIZE_THREAD__)

extern "C" const char* __tsan_default_suppressions() {
  // libcrypto (OpenSSL 3.0) fills a certificate's cached extensions on first use, and two
  // handshakes that verify against the same trust anchor at once may both fill them: one
  // compares the anchor's key identifier (ASN1_STRING_cmp) while the other writes it anew.
  // It happens with nothing but a shared trust store and concurrent X509_verify_cert calls,
  // which the library allows; our code sets its TLS contexts up before any handshake and
  // changes neither them nor their certificates afterwards.
  return "race:ASN1_STRING_cmp\n";
}

#endif
