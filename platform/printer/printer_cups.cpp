// A CUPS queue as the printer: one RAW job from the first character to endJob, after a check that the
// queue exists, accepts jobs, is not stopped and has paper.
//
// Threads: the CupsPrinter belongs to the program thread. Every libcups call runs on a short-lived
// worker thread that the program thread waits for at most 2 s; a worker still inside libcups after
// that is left to finish on its own (its connection is its own and it closes it), so no call keeps
// the screen waiting however the scheduler or the name service behaves. The worker and the program
// thread never use the same session at the same time: the program thread touches a session only
// between calls, after joining the worker.
#include <cups/cups.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/printer/printer_devices.h"
#include "platform/signal_scope.h"

namespace tongen {

namespace {

using Clock = std::chrono::steady_clock;

// One job on one connection to the scheduler.
struct CupsSession {
    std::string queue;  // as TONGEN_PRINTER named it; "" until the default destination is resolved
    http_t* http = nullptr;
    int jobId = 0;
    std::atomic<Clock::rep> deadline{0};  // of the call running now, in Clock ticks
    std::string failure;                  // why the last call failed, for the notice of a job lost at its end

    ~CupsSession() {
        if (http) httpClose(http);
    }
    bool pastDeadline() const { return Clock::now().time_since_epoch().count() >= deadline.load(); }
    int millisecondsLeft() const {
        auto left = Clock::duration(deadline.load()) - Clock::now().time_since_epoch();
        return static_cast<int>(
            std::max<Clock::rep>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()));
    }
};

// libcups asks for a password on the terminal by default; the screen owns the terminal, so a queue
// that wants one is simply not printed to.
const char* noPassword(const char*, http_t*, const char*, const char*, void*) {
    return nullptr;
}

// Called by libcups while it waits on the connection: go on waiting until the call's deadline.
int keepWaiting(http_t*, void* session) {
    return !static_cast<CupsSession*>(session)->pastDeadline();
}

// What the scheduler has said before the end of the document, looked at without taking it from the
// connection: 0 when it has closed the connection, the HTTP status of an answer that has come, -1
// when nothing (or nothing readable as an answer yet) is there.
int earlyAnswer(const CupsSession& session) {
    char start[32];
    const ssize_t peeked = ::recv(httpGetFd(session.http), start, sizeof start - 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? -1 : 0;
    if (peeked == 0) return 0;
    start[peeked] = '\0';
    int major = 0, minor = 0, status = 0;
    return std::sscanf(start, "HTTP/%d.%d %d", &major, &minor, &status) == 3 ? status : -1;
}

// Whether the scheduler's end of the connection is closed. libcups keeps no error for a connection
// reset (a scheduler that died with bytes of ours unread), so the socket itself is asked.
bool connectionLost(const CupsSession& session) {
    return session.http && (httpError(session.http) != 0 || earlyAnswer(session) == 0);
}

// The printer error for a failed libcups call on this thread.
int failureOfLastCall(const CupsSession& session) {
    if (session.pastDeadline()) return printerTimeOut;  // a silent scheduler
    const ipp_status_t status = cupsLastError();
    if (status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_TIMEOUT)
        return printerTimeOut;
    if (connectionLost(session)) return printerTimeOut;
    return printerIoError;  // a missing queue, one that rejects jobs, a refused request ...
}

// Whether the printer-state-reasons keywords hold `reason`, with or without its -error, -warning or
// -report ending.
bool hasReason(ipp_attribute_t* reasons, std::string_view reason) {
    for (int i = 0; reasons && i < ippGetCount(reasons); ++i) {
        std::string_view keyword = ippGetString(reasons, i, nullptr);
        if (keyword.substr(0, reason.size()) == reason &&
            (keyword.size() == reason.size() || keyword[reason.size()] == '-')) {
            return true;
        }
    }
    return false;
}

// The queue's own state: 0 when it takes a job now, else the printer error.
int checkQueue(CupsSession& session) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/printers/%s", session.queue.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    static const char* const wanted[] = {"printer-state", "printer-state-reasons",
                                         "printer-is-accepting-jobs"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, wanted);
    ipp_t* response = cupsDoRequest(session.http, request, "/");  // takes the request
    if (!response || cupsLastError() > IPP_STATUS_OK_EVENTS_COMPLETE) {
        ippDelete(response);
        return failureOfLastCall(session);  // a missing queue among them
    }
    int code = 0;
    ipp_attribute_t* reasons = ippFindAttribute(response, "printer-state-reasons", IPP_TAG_KEYWORD);
    ipp_attribute_t* state = ippFindAttribute(response, "printer-state", IPP_TAG_ENUM);
    ipp_attribute_t* accepting = ippFindAttribute(response, "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    if (hasReason(reasons, "media-empty") || hasReason(reasons, "media-needed")) {
        code = printerOutOfPaper;
    } else if ((state && ippGetInteger(state, 0) == IPP_PSTATE_STOPPED) ||
               (accepting && !ippGetBoolean(accepting, 0))) {
        code = printerIoError;
    }
    ippDelete(response);
    return code;
}

// Connects, checks the queue and opens the job's one RAW document. 0 or the printer error.
int startJob(CupsSession& session) {
    session.http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                session.millisecondsLeft(), nullptr);
    if (!session.http) return printerTimeOut;  // no scheduler there
    // Short waits, each asking keepWaiting, so the call ends soon after its deadline.
    httpSetTimeout(session.http, 0.1, keepWaiting, &session);

    if (session.queue.empty()) {
        // The default as libcups resolves it: LPDEST, PRINTER, lpoptions, then the scheduler's default.
        // Only here: for a named queue that is missing, cupsGetNamedDest goes on to browse the network
        // on connections of its own that no deadline reaches, so named queues are asked for directly.
        cups_dest_t* dest = cupsGetNamedDest(session.http, nullptr, nullptr);
        if (!dest) return failureOfLastCall(session);  // none anywhere is a missing queue
        session.queue = dest->name;
        cupsFreeDests(1, dest);
    }
    if (int code = checkQueue(session)) return code;

    session.jobId = cupsCreateJob(session.http, session.queue.c_str(), "tongen", 0, nullptr);
    if (session.jobId == 0) return failureOfLastCall(session);
    if (cupsStartDocument(session.http, session.queue.c_str(), session.jobId, "tongen", CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE) {
        int code = failureOfLastCall(session);
        // A job without a document would wait in the queue for one; take it back while we can.
        cupsCancelJob2(session.http, session.queue.c_str(), session.jobId, 0);
        return code;
    }
    return 0;
}

// Why the last call on this thread failed, for the notice of a lost print.
std::string whyLost(const CupsSession& session) {
    if (session.pastDeadline()) return "the CUPS scheduler did not answer within 2 s";
    if (int error = httpError(session.http))
        return std::string("the connection to the CUPS scheduler was lost (") + std::strerror(error) + ")";
    if (connectionLost(session)) return "the connection to the CUPS scheduler was lost";
    const char* message = cupsLastErrorString();
    return std::string("the CUPS scheduler refused it (") +
           (message ? message : ippErrorString(cupsLastError())) + ")";
}

// Sends a piece of the document now. libcups would keep up to 2 KiB in its buffer (the whole note
// list) and send it only when the document ends, where a scheduler that had gone meanwhile could no
// longer be told at the line it was lost at.
int writeBytes(CupsSession& session, const std::string& bytes) {
    const bool sent =
        cupsWriteRequestData(session.http, bytes.data(), bytes.size()) == HTTP_STATUS_CONTINUE &&
        httpFlushWrite(session.http) >= 0;
    // The scheduler answers a document at its end. An answer before that refuses the job (a
    // scheduler may close the connection straight after it, so it is looked for also when the write
    // failed), unless it is a late 100 Continue to the request's start. A connection closed without
    // an answer means the scheduler is gone, even where the write into the socket still went through.
    int answer = earlyAnswer(session);
    if (sent && answer == HTTP_STATUS_CONTINUE) {
        httpUpdate(session.http);  // takes it
        answer = earlyAnswer(session);
    }
    if (answer >= HTTP_STATUS_MULTIPLE_CHOICES) {
        session.failure = std::string("the CUPS scheduler refused it (") +
                          httpStatus(static_cast<http_status_t>(answer)) + ")";
        return printerIoError;
    }
    if (!sent) {
        session.failure = whyLost(session);
        return failureOfLastCall(session);
    }
    if (answer == 0) {
        session.failure = "the connection to the CUPS scheduler was lost";
        return printerTimeOut;
    }
    return 0;
}

// Ends the document and reads the scheduler's answer to it: only that answer says the job was taken.
// libcups's cupsFinishDocument reports a final write that fails as the thread's last IPP status,
// which on a fresh worker thread is success, so the answer is read here.
int finishJob(CupsSession& session) {
    const std::string resource = "/printers/" + session.queue;
    ipp_t* response = cupsGetResponse(session.http, resource.c_str());
    int code = 0;
    if (!response) {
        code = failureOfLastCall(session);
        session.failure = whyLost(session);
    } else if (ippGetStatusCode(response) > IPP_STATUS_OK_EVENTS_COMPLETE) {
        code = printerIoError;
        session.failure = whyLost(session);
    } else {
        // Taken; a job that is over already without being completed went nowhere.
        ipp_attribute_t* state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
        const int jobState = state ? ippGetInteger(state, 0) : IPP_JSTATE_PENDING;
        if (jobState == IPP_JSTATE_CANCELED || jobState == IPP_JSTATE_ABORTED) {
            code = printerIoError;
            session.failure = std::string("the CUPS scheduler reports it ") +
                              (jobState == IPP_JSTATE_CANCELED ? "canceled" : "aborted");
        }
    }
    ippDelete(response);
    return code;
}

// The state a worker and the program thread share for one call.
struct CallOutcome {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    int code = 0;
};

// Runs one call on a worker and waits for it 2 s at most. The call itself gives up a little earlier, so
// that it can still say why (a silent scheduler, a lost connection). A call still running at the end
// (stuck where no deadline reaches, such as a name lookup) gives nothing, and its worker keeps the
// session to itself until it ends.
std::optional<int> runBounded(const std::shared_ptr<CupsSession>& session,
                              std::function<int(CupsSession&)> call) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(printerWaitMilliseconds);
    session->deadline.store((deadline - std::chrono::milliseconds(100)).time_since_epoch().count());
    auto outcome = std::make_shared<CallOutcome>();
    std::thread worker = startThreadWithoutSignals([session, outcome, call = std::move(call)] {
        cupsSetPasswordCB2(noPassword, nullptr);  // libcups keeps callbacks per thread
        int code = call(*session);
        std::lock_guard lock(outcome->mutex);
        outcome->code = code;
        outcome->done = true;
        outcome->finished.notify_one();
    });
    std::unique_lock lock(outcome->mutex);
    if (outcome->finished.wait_until(lock, deadline, [&] { return outcome->done; })) {
        lock.unlock();
        worker.join();
        return outcome->code;
    }
    worker.detach();
    return std::nullopt;
}

class CupsPrinter : public PrinterDevice {
  public:
    explicit CupsPrinter(std::string queue) : queue_(std::move(queue)) {}
    // installPrinter has finished the job; one still open here goes unreported.
    ~CupsPrinter() override { endJob(); }

    void sendByte(unsigned char byte) override {
        if (!session_) {
            auto session = std::make_shared<CupsSession>();
            session->queue = queue_;
            if (int code = runBounded(session, startJob).value_or(printerTimeOut)) throw PrinterError{code};
            session_ = std::move(session);
        }
        // A line goes to the scheduler in one write at its line feed, so a failure shows at the
        // line end at the latest; an endless line goes in pieces.
        pending_ += static_cast<char>(byte);
        if (byte == '\n' || pending_.size() >= pieceBytes) flush();
    }

    std::string endJob() override {
        if (!session_) return {};
        // The rest of the line and the end of the document in one call, so ending a job too waits 2 s
        // at most.
        std::string bytes;
        bytes.swap(pending_);
        const std::optional<int> code = runBounded(session_, [bytes](CupsSession& session) {
            if (!bytes.empty()) {
                if (int failed = writeBytes(session, bytes)) return failed;
            }
            return finishJob(session);
        });
        std::shared_ptr<CupsSession> session = std::move(session_);
        if (code == 0) return {};
        // A worker still running keeps the session's failure text to itself; the job id and queue were
        // settled before it started.
        std::string why = "the CUPS scheduler did not answer within 2 s";
        if (code && !session->failure.empty()) why = session->failure;
        return "print job " + session->queue + "-" + std::to_string(session->jobId) + " was lost: " + why;
    }

  private:
    static constexpr std::size_t pieceBytes = 512;

    void flush() {
        std::string bytes;
        bytes.swap(pending_);
        if (int code = runBounded(session_, [bytes](CupsSession& session) {
                           return writeBytes(session, bytes);
                       }).value_or(printerTimeOut)) {
            // The job cannot go on; dropping the connection leaves the scheduler to abort it. The next
            // character starts a new job.
            session_.reset();
            throw PrinterError{code};
        }
    }

    std::string queue_;
    std::shared_ptr<CupsSession> session_;  // while a job is open
    std::string pending_;                   // bytes of the current line not yet written
};

}  // namespace

std::unique_ptr<PrinterDevice> makeCupsPrinter(const std::string& queue) {
    return std::make_unique<CupsPrinter>(queue);
}

}  // namespace tongen
