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
//   The temporary name fits the folder: a target whose name is near the
//   longest the folder takes gets a temporary name cut to fit. A target whose
//   name is longer than the folder takes is refused when the output is made,
//   before anything is written.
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

#include <opencv2/core.hpp>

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
    // temporary file can be made beside the target, or when the target's
    // name is longer than its folder takes.
    OutputFile(const std::string& target, const std::string& what);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Where to write: the temporary file, or the target itself when it is
    // not a regular file.
    const std::string& writePath() const { return writePath_; }
    // The target as it was named, the file the output is put in place as (a
    // link's target), and what it is ("the drawing").
    const std::string& name() const { return name_; }
    const std::string& target() const { return target_; }
    const std::string& what() const { return what_; }
    // True while the output is written under a temporary name (the target is
    // a regular file or none yet), not to the target itself.
    bool temporary() const { return temporary_ && !committed_; }
    // Writes `bytes` as the whole file, every write checked: throws with the
    // reason ("No space left on device") when any part cannot be written.
    // A named pipe as the target is waited for until it has a reader; a stop
    // signal coming first (StopSignal.h) ends the wait, and nothing is
    // written: the caller ends its run as stopped.
    void write(const std::vector<unsigned char>& bytes);
    // Why a write to the temporary file fails now ("No space left on
    // device"), or "" when another MiB can be written (or the output has no
    // temporary file): the reason behind a writer that reports none. Grows
    // the temporary file, which is then of no use but to be removed.
    std::string writeFailure() const;
    // Puts the written file in place (throws when the rename fails).
    void commit();

private:
    std::string name_;
    std::string target_;
    std::string what_;
    std::string writePath_;
    bool temporary_ = false;
    bool committed_ = false;
    int listed_ = -1;  // the temporary file's place among the unfinished files
};

// Encodes `picture` in the format its target's name ends in (".png") and
// writes it whole (OutputFile::write); throws when the name is no picture
// format or the file cannot be written. Prints nothing: a failed write is the
// exception's one line, not the picture library's own message.
void writePicture(OutputFile& file, const cv::Mat& picture);

}  // namespace kvtool
