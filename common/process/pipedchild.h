#pragma once
// A helper program started with a pipe to its standard input and one from its standard output;
// it shares our standard error and inherits no other descriptor of ours (a token module's
// sessions stay with us). While it runs it is on the program's list of children
// (childlifetime.h), so a program told to end can end it first.
//
// Threading: one owner thread. Failure: start() returns the system's error number and leaves
// nothing running; finish() says when the child could not be waited for.
//
// Windows (planned): CreateProcess with PROC_THREAD_ATTRIBUTE_HANDLE_LIST naming the two pipe
// ends only, then WaitForSingleObject and GetExitCodeProcess.

#include <string>
#include <vector>

namespace orvane::process {

// How a child ended.
struct ChildEnd {
    enum class Kind {
        Unknown,     // there was no child, or it could not be waited for
        Exited,      // `number` is its exit code
        Signalled,   // `number` is the signal that ended it
    };
    Kind kind = Kind::Unknown;
    int number = 0;
    std::string signalName;   // the system's description of the signal, when it has one
};

class PipedChild {
public:
    PipedChild() = default;
    // Closes the pipes and waits for the child to end.
    ~PipedChild();
    PipedChild(const PipedChild &) = delete;
    PipedChild &operator=(const PipedChild &) = delete;

    // Starts `program` (a path, not looked up) with `arguments` after its own name; 0 when it
    // runs, else the error number.
    int start(const std::string &program, const std::vector<std::string> &arguments);

    // The write end of its standard input and the read end of its standard output; -1 when
    // closed or never opened.
    int input() const { return m_input; }
    int output() const { return m_output; }
    void closePipes();

    // Waits for the child to end and forgets it; Unknown when there is none (any more).
    ChildEnd finish();

private:
    long m_pid = -1;
    int m_input = -1;
    int m_output = -1;
};

}  // namespace orvane::process
