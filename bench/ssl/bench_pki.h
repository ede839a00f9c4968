// The PKI of the TLS benchmarks: a test CA, a server certificate for
// 127.0.0.1 made with the openssl command, and the client's key database made
// with tavkdb (TAVKDB_PROGRAM).
#ifndef QUV_BENCH_PKI_H
#define QUV_BENCH_PKI_H

#include "files.h"
#include "process.h"

#include <stdexcept>
#include <string>
#include <vector>

namespace bench_pki {

// Throws on the first failing command, so make_pki never goes on to a step whose input files were
// not made.
inline void run(const std::vector<std::string> &argv)
{
    quv::test::CommandResult result = quv::test::run_command(argv);
    if (!result.ok())
        throw std::runtime_error(result.describe(argv));
}

// make_pki fills in the paths; password has its value from the start and opens key_database.
struct Pki {
    std::string ca, certificate, key, key_database, password = "bench-kdb-pw";
};

// Makes the CA, the server's certificate and the client's key database in
// directory d.
inline Pki make_pki(const std::string &d)
{
    using quv::test::write_private_file;
    Pki p;
    p.ca = d + "/ca.pem";
    p.certificate = d + "/server.pem";
    p.key = d + "/server.key";
    p.key_database = d + "/client.kdb";
    write_private_file(d + "/ca.cnf", "[req]\ndistinguished_name = dn\nprompt = no\nx509_extensions = v3_ca\n"
                                      "[dn]\nCN = quv bench CA\n[v3_ca]\nbasicConstraints = critical, CA:TRUE\n"
                                      "keyUsage = critical, keyCertSign, cRLSign\nsubjectKeyIdentifier = hash\n");
    // -nodes leaves the key unencrypted, so neither this command nor the later signing asks for a
    // passphrase.
    run({"openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-config", d + "/ca.cnf", "-days", "2", "-keyout", d + "/ca.key", "-out", p.ca});
    // The dn section can be empty because -subj below supplies the subject.
    write_private_file(d + "/request.cnf", "[req]\ndistinguished_name = dn\n[dn]\n");
    // These extensions are applied at signing, not in the request. The subjectAltName is the
    // address clients connect to, which a verifying client compares.
    write_private_file(d + "/server.ext", "basicConstraints = CA:FALSE\nkeyUsage = critical, digitalSignature\n"
                                          "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1\n");
    run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-config",
         d + "/request.cnf", "-subj", "/CN=127.0.0.1", "-keyout", p.key, "-out", d + "/server.csr"});
    // Needs the CA's key and certificate from the first command and the request from the second.
    run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", p.ca, "-CAkey", d + "/ca.key", "-set_serial",
         "7", "-days", "2", "-extfile", d + "/server.ext", "-out", p.certificate});
    // tavkdb gets the password through a file, so it does not appear among its arguments.
    write_private_file(d + "/password", p.password + "\n");
    // Only the CA certificate is passed in, which is what the client needs to verify the server.
    run({TAVKDB_PROGRAM, "create", "--db", p.key_database, "--password-file", d + "/password", "--ca", p.ca});
    return p;
}

} // namespace bench_pki

#endif
