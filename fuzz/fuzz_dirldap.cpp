// Fuzzes the directory plug-in's conversion of search results: a manager of
// the plug-in (built-in driver) asks a server on a local socket for the CA
// certificates, user certificates, CRLs or ARLs of an entry, or for the
// revocation lists of a URL (the first input byte chooses), and the server
// answers the bind and then sends the rest of the input as its answer to the
// search and ends the stream. The plug-in walks what arrives into its search
// results and decodes the values into certificates and CRLs.
//
// The server runs on a thread of the target; the target runs in a network
// namespace of its own, so that referrals in the input reach nothing. Where
// no namespace can be made, the target does nothing.
#include "ldapglobal.h"
#include "tavasn.h"
#include "tavdir.h"
#include "tavexception.h"

#include "scratch_file.h"
#include "session_pair.h"

#include <sys/un.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

bool isolated = false;
std::string socket_path;

// What the server sends on the first connection of the current input; later
// connections (the manager's retry) get the end of the stream at once.
std::mutex server_lock;
std::vector<uint8_t> answer;
bool served = true;
std::vector<int> connections;

// A BindResponse with message id 1 and result 0.
const uint8_t kBindResponse[] = {0x30, 0x0c, 0x02, 0x01, 0x01, 0x61, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};

void serve(int listener)
{
    for (;;) {
        int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::vector<uint8_t> bytes;
        {
            std::lock_guard<std::mutex> lock(server_lock);
            if (!served) {
                bytes = answer;
                served = true;
            }
        }
        size_t written = 0;
        while (written < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
            if (n <= 0)
                break;
            written += static_cast<size_t>(n);
        }
        // The client reads the end of the stream after the answer; what it
        // still sends waits in the socket until the connection is closed.
        shutdown(fd, SHUT_WR);
        std::lock_guard<std::mutex> lock(server_lock);
        connections.push_back(fd);
    }
}

void start_server()
{
    socket_path = scratch_directory() + "/ldap.sock";
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (listener < 0 || socket_path.size() >= sizeof address.sun_path)
        __builtin_trap();
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    unlink(socket_path.c_str());
    if (bind(listener, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0)
        __builtin_trap();
    std::thread(serve, listener).detach();
    std::atexit([] { unlink(socket_path.c_str()); });
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    isolated = isolate_network();
    if (isolated) {
        // A stream that ends fails at once; the limit only bounds a wait the
        // target did not foresee.
        setenv("QUV_LDAP_PLUGIN_TIMEOUT", "2", 1);
        start_server();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (!isolated || size < 1)
        return 0;
    {
        std::lock_guard<std::mutex> lock(server_lock);
        answer.assign(kBindResponse, kBindResponse + sizeof kBindResponse);
        answer.insert(answer.end(), data + 1, data + size);
        served = false;
    }
    TAVDIRConnectInfo::LDAP info(TAVConstString(socket_path.c_str()), 0, TAVConstString(""), TAVBuffer(), 1,
                                 data[0] & 0x10 ? 0 : 1, TAVConstString(""));
    try {
        std::unique_ptr<TAVDIRManager> manager(
            static_cast<TAVDIRManager *>(libraryFunction(static_cast<TAVDIRConnectInfo *>(&info))));
        if (manager) {
            const TAVASNx500Name name = TAVASNx500Name::fromRFC2253("cn=Fuzz CA,o=Example");
            switch (data[0] % 5) {
            case 0:
                delete manager->getCACertificates(name);
                break;
            case 1:
                delete manager->getUserCertificates(name);
                break;
            case 2:
                delete manager->getCRLs(name);
                break;
            case 3:
                delete manager->getARLs(name);
                break;
            default:
                delete manager->getViaURI(TAVString("ldap:///cn=Fuzz CA,o=Example?certificateRevocationList;binary"));
                break;
            }
        }
    } catch (const TAVException &) {
        // A failed search is reported by exception, as the host expects.
    }
    std::lock_guard<std::mutex> lock(server_lock);
    for (int fd : connections)
        close(fd);
    connections.clear();
    served = true;
    return 0;
}
