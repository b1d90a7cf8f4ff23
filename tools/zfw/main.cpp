// zfw: the command-line host of the recorder. The first argument names the
// command; the rest is the command's.
#include <cstdio>
#include <cstring>

#include "commands.h"

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: zfw <command> [options]\n"
                 "  record   record a source into an AVI and save it (zfw record --help)\n"
#ifdef ZFW_HAVE_CUT
                 "  cut      cut a recorded AVI between two measurement times\n"
#endif
#ifdef ZFW_HAVE_INFO
                 "  info     show what an AVI holds\n"
#endif
#ifdef ZFW_HAVE_RECOVER
                 "  recover  rebuild the recordings a killed host left in a folder\n"
#endif
    );
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage();
        return 2;
    }
    const char* command = argv[1];
    if (std::strcmp(command, "record") == 0) {
        return RunRecord(argc - 1, argv + 1);
    }
#ifdef ZFW_HAVE_CUT
    if (std::strcmp(command, "cut") == 0) {
        return RunCut(argc - 1, argv + 1);
    }
#endif
#ifdef ZFW_HAVE_INFO
    if (std::strcmp(command, "info") == 0) {
        return RunInfo(argc - 1, argv + 1);
    }
#endif
#ifdef ZFW_HAVE_RECOVER
    if (std::strcmp(command, "recover") == 0) {
        return RunRecover(argc - 1, argv + 1);
    }
#endif
    std::fprintf(stderr, "zfw: unknown command '%s'\n", command);
    Usage();
    return 2;
}
