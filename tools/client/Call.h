// qbd-iris call <instance> <method> [<argument>...]: calls any method of any
// interface whose definition is installed, without generated code. The
// service's chain and digests are checked as describe checks them; the
// request is built with the runtime's parcel (the interface token, then the
// arguments in the package's wire encoding) and sent on the service's remote
// binder; the results are printed through the one record formatter.
#pragma once

#include <string>
#include <vector>

namespace qbd {
namespace cli {

extern const char kCallHelp[];

struct CallRequest {
    bool json = false;                // output as JSON
    std::string instance;             // <name>, <descriptor>/<name> or <IName>/<name>
    std::string method;
    std::vector<std::string> words;   // the arguments as typed words
    bool haveObject = false;          // --json '<object>' instead of words
    std::string object;
};

int runCall(const CallRequest& request);

// Runs call when the first word of the command line (after options) is
// "call": returns true with *exitCode set. False otherwise, having done
// nothing.
bool runCallIfAsked(int argc, char** argv, int* exitCode);

}  // namespace cli
}  // namespace qbd
