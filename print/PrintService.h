#pragma once
// The system's print service (CUPS), reached through libcups: the printers it knows, a
// file sent to one of them as a job, and the state of that job. Each call opens a
// connection of its own and may take as long as the service takes to answer: call them off
// the window thread, any thread at a time.
#include <string>
#include <vector>

namespace print {

struct TPrinter {
    std::string Name;
    std::string Info; // the description the service keeps; may be empty
};

struct TPrinters {
    std::vector<TPrinter> List;
    int Default = -1; // index into List of the default printer, -1 when there is none
    // Why printing is not possible (no service, no printer); empty when List has printers.
    std::string Error;
};

TPrinters ListPrinters();

struct TJobRequest {
    std::string Printer;
    std::string Title;  // the job's name on the service
    std::string Format; // a MIME type: "application/postscript", "application/pdf"
    int Copies = 1;
};

struct TSubmitted {
    int Id = 0;        // the job's number on the service; 0 when it was refused
    std::string Error; // why the service refused it
};

// Sends the whole of the file open as `fd` (read from its start, its offset left alone) as
// the job `request`.
TSubmitted SubmitFile(const TJobRequest& request, int fd);

enum class TJobState { Pending, Held, Processing, Stopped, Canceled, Aborted, Completed, Unknown };

struct TJobStatus {
    TJobState State = TJobState::Unknown;
    std::string Message; // the service's words on the state; may be empty
};

// Whether the job will change no more.
bool IsFinal(TJobState state);

TJobStatus JobStatus(const std::string& printer, int id);

} // namespace print
