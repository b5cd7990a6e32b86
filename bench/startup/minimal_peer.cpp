// The start-up benchmark's peer: a minimal C++ program doing what the two
// timed agent commands do, without anything else. "--help" prints a usage
// text; "fingerprint" reads /etc/machine-id, derives the name-based UUID of
// it in the ISO OID name space (RFC 4122 version 5, SHA-1) and prints it as
// one JSON log line: the agent's answer on a machine without GPUs.
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "--help";
  if (cmd == "fingerprint") {
    std::ifstream f("/etc/machine-id");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string seed = ss.str();
    while (!seed.empty() && (seed.back() == '\n' || seed.back() == ' ')) seed.pop_back();
    // The OID name space, 6ba7b812-9dad-11d1-80b4-00c04fd430c8, then the name.
    static const unsigned char kOID[16] = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                           0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
    std::string name(reinterpret_cast<const char*>(kOID), sizeof kOID);
    name += seed;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(name.data(), name.size(), digest, &len, EVP_sha1(), nullptr);
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0f) | 0x50);
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3f) | 0x80);
    char id[37];
    std::snprintf(id, sizeof id, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", digest[0],
                  digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8], digest[9],
                  digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
    std::cout << R"({"time":"2027-01-01T00:00:00.000Z","level":"INFO","msg":"Generated Machine ID: )" << id << "\"}\n";
    return 0;
  }
  std::cout << "Usage:\n  peer [command]\n\nAvailable Commands:\n  benchmark    Run a benchmark\n"
               "  fingerprint  Get machine ID only\n\nFlags:\n  -h, --help   help for peer\n";
  return 0;
}
