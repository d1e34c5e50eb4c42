/*
 * Turns libcups' handles, status codes and attributes into the plain structs of the header, with
 * failures returned as text in the result. The three calls that reach the service start with
 * Connect and give back NoService when it yields null. SubmitFile takes a job through create,
 * start document, write and finish, in that order, and cancels it when a step after the creation
 * fails. The id it returns is what JobStatus asks about later, and IsFinal tells a poller when to
 * stop asking.
 */
#include "PrintService.h"

#include <cups/cups.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace print {
namespace {

struct THttpClose {
    void operator()(http_t* http) const { httpClose(http); }
};
using THttp = std::unique_ptr<http_t, THttpClose>;

struct TIppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using TIpp = std::unique_ptr<ipp_t, TIppDelete>;

// A connection of this call's own: libcups keeps its default one per thread, and a service
// started again since would leave it stale.
THttp Connect() {
    // The 1 asks for a blocking connection and 30000 limits the attempt to connect to 30 seconds.
    // AF_UNSPEC admits both IPv4 and IPv6 addresses.
    return THttp(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                              30000, nullptr));
}

const char* const NoService = "Printing is not possible: no print service (CUPS) answers.";

std::string Refused(const char* what) {
    return std::string("The print service refused the job: ") + what;
}

// IPP numbers its successful statuses below its errors, so a request accepted with some attributes
// ignored counts as a success too, not only a plain ok.
bool Succeeded(ipp_status_t status) {
    return status <= IPP_STATUS_OK_EVENTS_COMPLETE;
}

TJobState StateOf(int ippState) {
    switch (ippState) {
    case IPP_JSTATE_PENDING:
        return TJobState::Pending;
    case IPP_JSTATE_HELD:
        return TJobState::Held;
    case IPP_JSTATE_PROCESSING:
        return TJobState::Processing;
    case IPP_JSTATE_STOPPED:
        return TJobState::Stopped;
    case IPP_JSTATE_CANCELED:
        return TJobState::Canceled;
    case IPP_JSTATE_ABORTED:
        return TJobState::Aborted;
    case IPP_JSTATE_COMPLETED:
        return TJobState::Completed;
    // A number outside the IPP states becomes Unknown, which IsFinal does not treat as an end.
    default:
        return TJobState::Unknown;
    }
}

// The service's message on the job, else the reasons it names ("none" is no reason).
std::string JobMessage(ipp_t* response) {
    if (ipp_attribute_t* message = ippFindAttribute(response, "job-state-message", IPP_TAG_TEXT)) {
        // An empty message counts as none, so the reasons below get their turn.
        if (const char* text = ippGetString(message, 0, nullptr); text && *text)
            return text;
    }
    std::string reasons;
    if (ipp_attribute_t* attr = ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD)) {
        for (int i = 0; i < ippGetCount(attr); ++i) {
            const std::string reason = ippGetString(attr, i, nullptr);
            if (reason == "none" || reason == "job-completed-successfully")
                continue;
            // The comma depends on what was kept, not on i: "none", "a", "b" gives "a, b" with no
            // leading comma.
            reasons += (reasons.empty() ? "" : ", ") + reason;
        }
    }
    return reasons;
}

} // namespace

TPrinters ListPrinters() {
    TPrinters printers;
    const THttp http = Connect();
    if (!http) {
        printers.Error = NoService;
        return printers;
    }
    cups_dest_t* dests = nullptr;
    const int count = cupsGetDests2(http.get(), &dests);
    // With a null name cupsGetDest looks for the default and returns a pointer into dests, or
    // null; that is why the loop can compare addresses.
    const cups_dest_t* preferred = cupsGetDest(nullptr, nullptr, count, dests);
    for (int i = 0; i < count; ++i) {
        const cups_dest_t& dest = dests[i];
        if (dest.instance)
            continue; // a saved set of options, not a printer of its own
        // Taken before the push_back, this is the index the printer is about to get in List.
        // Skipped instances do not count: for office, office/draft and lab, with lab the default,
        // it is 1, not 2.
        if (&dest == preferred)
            printers.Default = int(printers.List.size());
        const char* info = cupsGetOption("printer-info", dest.num_options, dest.options);
        printers.List.push_back({dest.name, info ? info : ""});
    }
    // The strings in List are copies by now; name and info point into dests and end here.
    cupsFreeDests(count, dests);
    if (printers.List.empty())
        printers.Error = cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE
                             ? NoService
                             : "Printing is not possible: the print service knows no printer.";
    return printers;
}

TSubmitted SubmitFile(const TJobRequest& request, int fd) {
    const THttp http = Connect();
    if (!http)
        return {0, NoService};
    const char* printer = request.Printer.c_str();
    cups_option_t* options = nullptr;
    // cupsAddOption copies the value, so the temporary string may go at once. It returns the new
    // number of options, which cupsFreeOptions needs again.
    const int optionCount =
        cupsAddOption("copies", std::to_string(request.Copies).c_str(), 0, &options);
    const int id = cupsCreateJob(http.get(), printer, request.Title.c_str(), optionCount, options);
    cupsFreeOptions(optionCount, options);
    if (id <= 0)
        return {0, Refused(cupsLastErrorString())};
    // For failures once the job exists. The reason is read first, since the cancel request sets
    // libcups' last error anew; without the cancel an incomplete job would remain on the service.
    const auto fail = [&] {
        std::string why = Refused(cupsLastErrorString());
        cupsCancelJob2(http.get(), printer, id, 0);
        return TSubmitted{0, why};
    };
    // The final 1 marks this as the job's last document, so the service need not wait for another.
    if (cupsStartDocument(http.get(), printer, id, request.Title.c_str(), request.Format.c_str(),
                          1) != HTTP_STATUS_CONTINUE)
        return fail();
    std::array<char, 65536> buffer;
    for (off_t at = 0;;) {
        // pread takes its position from at, which moves on only after a chunk was written. An
        // interrupted read therefore repeats the same position, and a short read merely makes a
        // smaller chunk.
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            cupsCancelJob2(http.get(), printer, id, 0);
            return {0,
                    std::string("The job could not be read back: ") + std::strerror(errno) + "."};
        }
        if (n == 0)
            break;
        if (cupsWriteRequestData(http.get(), buffer.data(), std::size_t(n)) != HTTP_STATUS_CONTINUE)
            return fail();
        at += n;
    }
    // The service's answer to the document arrives only here, so the job can still be refused
    // after all its data was written.
    if (!Succeeded(cupsFinishDocument(http.get(), printer)))
        return fail();
    return {id, {}};
}

// Stopped and Held are not final: such a job can still be resumed or released.
bool IsFinal(TJobState state) {
    return state == TJobState::Canceled || state == TJobState::Aborted ||
           state == TJobState::Completed;
}

TJobStatus JobStatus(const std::string& printer, int id) {
    const THttp http = Connect();
    if (!http)
        return {TJobState::Unknown, NoService};
    char uri[HTTP_MAX_URI];
    // The coding flag percent-encodes the printer's name where needed, a space becoming %20. This
    // URI only names the printer within the request; the connection itself goes where Connect
    // opened it.
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", 0,
                     "/printers/%s", printer.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    static const char* const wanted[] = {"job-state", "job-state-message", "job-state-reasons"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  int(std::size(wanted)), nullptr, wanted);
    // cupsDoRequest frees the request whether or not it succeeds, so only the response gets an
    // owner here.
    const TIpp response(cupsDoRequest(http.get(), request, "/"));
    if (!response || !Succeeded(cupsLastError()))
        return {TJobState::Unknown, cupsLastErrorString()};
    ipp_attribute_t* state = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
    // An answer without a job-state still delivers its message, with the state Unknown.
    return {state ? StateOf(ippGetInteger(state, 0)) : TJobState::Unknown,
            JobMessage(response.get())};
}

} // namespace print
