#pragma once
// Certificates made with the openssl command for the tests, once per process, in a temporary
// directory removed at exit:
//   ca.crt/.key        self-signed CA "Ostrolen Test CA"
//   signer.crt/.key    issued by the CA: C=CZ, O=Firma, a.s., CN=Jan Novák (valid now)
//   signer.der         the same certificate, DER
//   self.crt/.key      self-signed "Samostatný podpis" (valid now)
//   expired.crt/.key   issued by the CA, valid 2020-2021
//   future.crt/.key    issued by the CA, valid from 2090
//   signer.pfx         signer's key and certificate with the CA in the chain (AES), password "heslo"
//   legacy.pfx         the same with RC2/3DES (openssl pkcs12 -legacy), password "heslo"
//   expired.pfx        expired's key and certificate, password "heslo"
#include <string>
#include <vector>

namespace ostrolen::test {

const std::string& CertDir();
// Path of a file of CertDir().
std::string CertFile(const std::string& name);
// The openssl program found on PATH.
std::string OpenSslBinary();
// Runs the openssl command; throws with its error output when it fails.
std::string OpenSsl(const std::vector<std::string>& args);
// Upper-case hexadecimal SHA-1 fingerprint of a PEM certificate (openssl x509 -fingerprint).
std::string Fingerprint(const std::string& certFile);
std::vector<unsigned char> HexToBytes(const std::string& hex);

} // namespace ostrolen::test
