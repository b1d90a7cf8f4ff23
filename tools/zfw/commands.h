// The commands of zfw, the command-line host. Each takes the arguments after
// its name (argv[0] is the command's name) and returns the exit status; each
// help text explains every option of its command.
#pragma once

#include <cstdio>

// zfw record: records a source through the recorder and saves it.
int RunRecord(int argc, char** argv);
void RecordHelp(FILE* to);
// zfw cut: cuts an AVI the recorder wrote between two measurement times.
int RunCut(int argc, char** argv);
void CutHelp(FILE* to);
// zfw info: what an AVI holds.
int RunInfo(int argc, char** argv);
void InfoHelp(FILE* to);
// zfw recover: rebuilds the recordings a killed host left in a folder.
int RunRecover(int argc, char** argv);
