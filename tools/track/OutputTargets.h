// OutputTargets: how the command-line tools write their output files.
//
// WHAT THIS MODULE REPRESENTS
//   Two rules every tool keeps for every output option (kvelta-track --json
//   and --video, kvelta-detect's drawings, kvelta-iris --draw):
//   - An output never writes over an input, and no two outputs of a run are
//     one file: refuseOutputsOverInputs() is the one check, by identity (the
//     same file through any name, hard link or symbolic link; for a file not
//     made yet, the same name in the same folder however the folder is
//     reached), made before anything is written.
//   - A file output is written under a temporary name beside its target
//     (`.NAME.partial-XXXXXX.EXT`) and renamed onto the target by commit()
//     when the run has finished, so that a run that fails, is stopped or is
//     killed leaves no half-written file under the final name (a file
//     already there stays as it was until the rename). A target that is not
//     a regular file (a terminal, a pipe, /dev/null, /dev/full) is written
//     directly.
//
//   A file output's temporary file is listed among the run's unfinished files
//   (StopSignal.h) while it exists, so that a second stop signal, which ends
//   the process at once, still removes it.
//
//   Every error is a std::runtime_error with one line of text (a ToolError
//   with the tool's exit status where the check refuses the arguments);
//   nothing here prints or exits the process.
//
// THREAD SAFETY
//   One thread; no state beyond the objects.
#pragma once

#include <string>
#include <vector>

namespace kvtool {

// An output target and the option that names it ("--json"). "-" and ""
// name no file.
struct NamedOutput {
    std::string path;
    std::string option;
};

// Throws a ToolError when an output is one of `inputs` by identity (status
// 1), or when two outputs are one file (refuseOutputsInOneFile()).
void refuseOutputsOverInputs(const std::vector<std::string>& inputs, const std::vector<NamedOutput>& outputs);

// Throws a ToolError with kUsageExitStatus when two outputs are one file
// ("--json 'a.mp4' and --video './a.mp4' name the same file"): the one
// put in place last would replace the other. Needs no input: a tool makes it
// before it opens one.
void refuseOutputsInOneFile(const std::vector<NamedOutput>& outputs);

// A file written under a temporary name and renamed onto its target by
// commit(); the temporary file is removed when it was not committed.
class OutputFile {
public:
    // `what` names the output in messages ("the JSON file"). Throws when no
    // temporary file can be made beside the target.
    OutputFile(const std::string& target, const std::string& what);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Where to write: the temporary file, or the target itself when it is
    // not a regular file.
    const std::string& writePath() const { return writePath_; }
    // Puts the written file in place (throws when the rename fails).
    void commit();

private:
    std::string target_;
    std::string what_;
    std::string writePath_;
    bool temporary_ = false;
    bool committed_ = false;
    int listed_ = -1;  // the temporary file's place among the unfinished files
};

}  // namespace kvtool
