#pragma once
// A python3-pyftpdlib server on port 21 of one address, serving a folder
// (anonymously, or to one user with a password), for the tests of the
// processors' table downloads. Tests that start one share the ctest
// resource lock of port 21, and each holds its address's port 21 against
// other test runs on the machine.

#include "tests/common/utils/network/NetTestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace ftppeer {

// Prints READY once it serves, "SENT <path>" for every file sent (path
// relative to the folder), "LOGIN <user>" and "LOGINFAILED <user>". It runs
// at the lowest real-time priority where allowed: the clients give a
// download a few seconds, which a python server on a loaded machine may
// otherwise outlast.
inline const char* const FTP_SERVER = R"(
import sys, os, logging
try:
    os.sched_setscheduler(0, os.SCHED_RR, os.sched_param(1))
except (AttributeError, OSError):
    pass
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
addr, home = sys.argv[1], os.path.realpath(sys.argv[2])
auth = DummyAuthorizer()
if len(sys.argv) > 4:
    auth.add_user(sys.argv[3], sys.argv[4], home, perm='elr')
else:
    auth.add_anonymous(home, perm='elr')
class Handler(FTPHandler):
    def on_file_sent(self, f):
        print('SENT', '/' + os.path.relpath(f, home), flush=True)
    def on_login(self, user):
        print('LOGIN', user, flush=True)
    def on_login_failed(self, user, password):
        print('LOGINFAILED', user, flush=True)
Handler.authorizer = auth
logging.disable(logging.CRITICAL)
server = FTPServer((addr, 21), Handler)
print('READY', flush=True)
server.serve_forever()
)";

inline bool available()
{
    return nettest::runCommand("/usr/bin/python3 -c 'import pyftpdlib'") == 0;
}

// Starts a server of `folder` on `address`:21; null when it does not serve.
inline std::unique_ptr<nettest::PeerProcess> start(const std::string& address, const std::string& folder,
                                                   const std::string& user = "", const std::string& password = "")
{
    if (!testsupport::holdFixedPort(address.c_str(), 21))
        return nullptr;
    std::vector<std::string> args = {address, folder};
    if (!user.empty())
        args.insert(args.end(), {user, password});
    std::unique_ptr<nettest::PeerProcess> p(new nettest::PeerProcess(FTP_SERVER, args));
    if (!p->running() || p->readLine(15000) != "READY")
        return nullptr;
    return p;
}

} // namespace ftppeer
