// A CUPS queue as the printer: one RAW job from the first character to endJob, after a check that the
// queue exists, accepts jobs, is not stopped and has paper.
//
// A job that fails part way is cancelled at the scheduler before its document's connection is closed.
// The scheduler takes a chunked document that breaks off inside a chunk as complete and prints it, so
// every piece goes as one whole chunk (sendChunk); one that stops at a chunk's end it waits on while
// the connection is open, and drops once it closes, leaving the job to wait for documents (15 minutes
// by default) before it aborts it. Cancelling ends the job at once and tells so. A scheduler that does
// not answer (stopped, or gone) is asked again until it does or the program ends; a job whose whole
// document went out but whose answer has not come is waited for the same way. What became of each
// is told at the end.
//
// Threads: the CupsPrinter belongs to the program thread. Every libcups call runs on a short-lived
// worker thread that the program thread waits for at most 2 s; a worker still inside libcups after
// that is left to finish on its own (its connection is its own and it closes it), so no call keeps
// the screen waiting however the scheduler or the name service behaves. A job that went wrong is
// handed to a settler thread of its own, which makes calls of at most 2 s each until the job's
// outcome is known, and which the program's end waits for 2 s at most. Whichever thread is inside a
// call on a session holds its `inUse`; the program thread touches a session only between calls,
// after joining the worker, and never once a settler has it.
#include <cups/cups.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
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
#include <vector>

#include "platform/printer/printer_devices.h"
#include "platform/signal_scope.h"

namespace tongen {

namespace {

using Clock = std::chrono::steady_clock;

// How long one call may take, and the pause between a settler's attempts.
constexpr auto callTime = std::chrono::milliseconds(printerWaitMilliseconds);
constexpr auto retryPause = std::chrono::milliseconds(500);

// What a call tells that ran out of its time.
std::string noAnswerWithinCallTime() {
    return "the CUPS scheduler did not answer within " + std::to_string(printerWaitMilliseconds / 1000) +
           " s";
}

// One job on one connection to the scheduler (or a settler's one question on a connection of its own).
struct CupsSession {
    std::string queue;  // as TONGEN_PRINTER named it; "" until the default destination is resolved
    http_t* http = nullptr;
    int jobId = 0;
    std::atomic<Clock::rep> deadline{0};  // of the call running now, in Clock ticks
    // Set by a settler: its calls also end when the program's end gives up on it.
    const std::atomic<bool>* abandoned = nullptr;
    std::mutex inUse;  // held by the thread inside a call on `http`
    // Written inside a call, read after it by whoever holds the session next.
    std::string failure;         // why the last call failed, for the notice of a job that went wrong
    bool documentEnded = false;  // the end of the document was sent (or its sending begun)
    bool answered = false;       // the scheduler answered the document

    ~CupsSession() {
        if (http) httpClose(http);
    }
    void allowCall(Clock::duration length) {
        deadline.store((Clock::now() + length).time_since_epoch().count());
    }
    bool pastDeadline() const {
        return Clock::now().time_since_epoch().count() >= deadline.load() || (abandoned && abandoned->load());
    }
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

// A job's state as the notices name it.
std::string jobStateWord(int state) {
    switch (state) {
        case IPP_JSTATE_PENDING:
            return "waiting to print";
        case IPP_JSTATE_HELD:
            return "held";
        case IPP_JSTATE_PROCESSING:
            return "printing";
        case IPP_JSTATE_STOPPED:
            return "stopped";
        case IPP_JSTATE_CANCELED:
            return "cancelled";
        case IPP_JSTATE_ABORTED:
            return "aborted";
        case IPP_JSTATE_COMPLETED:
            return "completed";
        default:
            return "in state " + std::to_string(state);
    }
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

// Why the last call on this thread failed, for the notice of a lost print.
std::string whyLost(const CupsSession& session) {
    if (session.pastDeadline()) return noAnswerWithinCallTime();
    if (int error = httpError(session.http))
        return std::string("the connection to the CUPS scheduler was lost (") + std::strerror(error) + ")";
    if (connectionLost(session)) return "the connection to the CUPS scheduler was lost";
    const char* message = cupsLastErrorString();
    return std::string("the CUPS scheduler refused it (") +
           (message ? message : ippErrorString(cupsLastError())) + ")";
}

// A connection to the scheduler within the call's time; false when there is none.
bool connectToScheduler(CupsSession& session) {
    session.http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                session.millisecondsLeft(), nullptr);
    if (!session.http) return false;
    // Short waits, each asking keepWaiting, so the call ends soon after its deadline.
    httpSetTimeout(session.http, 0.1, keepWaiting, &session);
    return true;
}

// Connects, checks the queue and opens the job's one RAW document. 0 or the printer error; a job that
// was created and could not be begun is left for its settler to cancel.
int startJob(CupsSession& session) {
    if (!connectToScheduler(session)) return printerTimeOut;  // no scheduler there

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
        session.failure = whyLost(session);
        return failureOfLastCall(session);
    }
    return 0;
}

// Whether the other end has taken everything sent before, within the call's time: on the local socket
// that is the scheduler having read it, so a scheduler that stops reading (stopped, or hung) fails
// the next piece as a silent one instead of having the socket's buffer fill unnoticed. Over TCP it is
// the other host's having received it.
bool earlierBytesTaken(const CupsSession& session) {
    for (;;) {
        int unread = 0;
        if (::ioctl(httpGetFd(session.http), SIOCOUTQ, &unread) != 0 || unread == 0) return true;
        if (session.pastDeadline()) return false;
        ::poll(nullptr, 0, 5);  // no event says that a reader has read
    }
}

// Sends a piece of the document as one chunk of its chunked body, whole or not at all as far as the
// connection allows: a scheduler that is stopped with part of a chunk takes the document as ended
// when it runs again and prints what it has, while one stopped at a chunk's end waits for the rest
// (or for the job to be cancelled). So the chunk goes in one write once the earlier ones are taken,
// and is framed here rather than by libcups, which writes a chunk's length, data and end in three
// writes. Over TLS only libcups can write. False when it did not all go within the call's time.
bool sendChunk(CupsSession& session, const std::string& bytes) {
    if (!earlierBytesTaken(session) || httpFlushWrite(session.http) < 0) return false;
    if (httpIsEncrypted(session.http))
        return cupsWriteRequestData(session.http, bytes.data(), bytes.size()) == HTTP_STATUS_CONTINUE &&
               httpFlushWrite(session.http) >= 0;
    char length[24];
    const int lengthSize = std::snprintf(length, sizeof length, "%zx\r\n", bytes.size());
    const std::string chunk = std::string(length, static_cast<std::size_t>(lengthSize)) + bytes + "\r\n";
    const int fd = httpGetFd(session.http);
    std::size_t sent = 0;
    while (sent < chunk.size()) {
        const ssize_t wrote =
            ::send(fd, chunk.data() + sent, chunk.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (wrote > 0) {
            sent += static_cast<std::size_t>(wrote);
            continue;
        }
        if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (session.pastDeadline()) return false;
        pollfd room{fd, POLLOUT, 0};
        ::poll(&room, 1, 100);
    }
    return true;
}

// Sends a piece of the document now. libcups would keep up to 2 KiB in its buffer (the whole note
// list) and send it only when the document ends, where a scheduler that had gone meanwhile could no
// longer be told at the line it was lost at.
int writeBytes(CupsSession& session, const std::string& bytes) {
    const bool sent = sendChunk(session, bytes);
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
    session.documentEnded = true;
    ipp_t* response = cupsGetResponse(session.http, resource.c_str());
    session.answered = response != nullptr;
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
            session.failure = "the CUPS scheduler reports it " + jobStateWord(jobState);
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
    const auto deadline = Clock::now() + callTime;
    session->allowCall(callTime - std::chrono::milliseconds(100));
    auto outcome = std::make_shared<CallOutcome>();
    std::thread worker = startThreadWithoutSignals([session, outcome, call = std::move(call)] {
        cupsSetPasswordCB2(noPassword, nullptr);  // libcups keeps callbacks per thread
        int code = 0;
        {
            std::lock_guard use(session->inUse);
            code = call(*session);
        }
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

// What became of a job that went wrong, as far as the scheduler has told.
enum class Fate {
    pending,     // not known yet
    taken,       // the scheduler took the whole job after all
    cancelled,   // cancelled here before any of it printed
    notPrinted,  // the scheduler had ended it itself (cancelled or aborted), or refused its document
    uncertain,   // whether, or how much of, it prints is not known
};

// Shared by the program thread and a job's settler.
struct Settling {
    std::atomic<bool> abandoned{false};  // the program's end has stopped waiting
    std::mutex mutex;
    std::condition_variable changed;
    // Under the mutex.
    std::optional<bool> whole;  // once the settler has the session: whether the whole document went out
    bool finished = false;      // the settler is done with its connections
    Fate fate = Fate::pending;
    std::string detail;  // what the scheduler said, for the notice

    void settle(Fate outcome, std::string what) {
        {
            std::lock_guard lock(mutex);
            fate = outcome;
            detail = std::move(what);
        }
        changed.notify_all();
    }
    // The pause between two attempts; ends early when the program's end gives up.
    void pause() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, retryPause, [this] { return abandoned.load(); });
    }
    void abandon() {
        {
            std::lock_guard lock(mutex);
            abandoned = true;
        }
        changed.notify_all();
    }
};

struct Settled {
    Fate fate;
    std::string detail;
    std::optional<bool> whole = {};
};

// The job's state, asked on the session's connection; none when the scheduler does not answer.
std::optional<int> askJobState(CupsSession& session, int jobId) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/jobs/%d",
                     jobId);
    ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "job-state");
    ipp_t* response = cupsDoRequest(session.http, request, "/");  // takes the request
    std::optional<int> state;
    ipp_attribute_t* attribute = response ? ippFindAttribute(response, "job-state", IPP_TAG_ENUM) : nullptr;
    if (attribute && cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE) state = ippGetInteger(attribute, 0);
    ippDelete(response);
    return state;
}

// A job whose document did not go out whole: cancelled as soon as the scheduler answers, each attempt
// on a connection of its own within the call's time, while the document's connection stays open.
Settled cancelWhenAnswered(const CupsSession& document, Settling& settling) {
    while (!settling.abandoned) {
        CupsSession asking;
        asking.queue = document.queue;
        asking.abandoned = &settling.abandoned;
        asking.allowCall(callTime - std::chrono::milliseconds(100));
        if (connectToScheduler(asking)) {
            const ipp_status_t status = cupsCancelJob2(asking.http, asking.queue.c_str(), document.jobId, 0);
            if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) return {Fate::cancelled, ""};
            if (status == IPP_STATUS_ERROR_NOT_POSSIBLE) {
                // Over already, by the scheduler's doing or another's (or a cancel of ours that the
                // scheduler had queued while it did not answer).
                asking.allowCall(callTime - std::chrono::milliseconds(100));
                if (std::optional<int> state = askJobState(asking, document.jobId)) {
                    if (*state == IPP_JSTATE_CANCELED) return {Fate::cancelled, ""};
                    const std::string reported = "the CUPS scheduler reports it " + jobStateWord(*state);
                    if (*state == IPP_JSTATE_ABORTED) return {Fate::notPrinted, reported};
                    return {Fate::uncertain, reported};
                }
            } else if (status == IPP_STATUS_ERROR_NOT_FOUND) {
                return {Fate::uncertain, "the CUPS scheduler no longer knows it"};
            } else if (status == IPP_STATUS_ERROR_FORBIDDEN || status == IPP_STATUS_ERROR_NOT_AUTHORIZED) {
                return {Fate::uncertain,
                        std::string("the CUPS scheduler did not allow it (") + cupsLastErrorString() + ")"};
            }
        }
        settling.pause();
    }
    return {Fate::uncertain, "the CUPS scheduler has not answered since"};
}

// A job whose whole document went out: the scheduler's answer to it, when it comes.
Settled awaitTheAnswer(CupsSession& document, Settling& settling) {
    // libcups may hold the start of the answer already; else the socket tells when it comes or closes.
    while (httpGetReady(document.http) == 0) {
        if (settling.abandoned) return {Fate::uncertain, "the CUPS scheduler has not confirmed the job"};
        pollfd ready{httpGetFd(document.http), POLLIN, 0};
        const int polled = ::poll(&ready, 1, 100);
        if (polled > 0 || (polled < 0 && errno != EINTR)) break;
    }
    document.allowCall(callTime - std::chrono::milliseconds(100));
    if (finishJob(document) == 0) return {Fate::taken, ""};
    if (document.answered) return {Fate::notPrinted, document.failure};
    if (document.pastDeadline()) return {Fate::uncertain, "the CUPS scheduler has not confirmed the job"};
    return {Fate::uncertain, "the connection to the CUPS scheduler was lost before it confirmed the job"};
}

// The settler of one job: its outcome, then the document's connection closed (the last reference).
void settleJob(std::shared_ptr<CupsSession> document, const std::shared_ptr<Settling>& settling) {
    cupsSetPasswordCB2(noPassword, nullptr);
    {
        std::lock_guard use(document->inUse);  // after a call still running on it
        document->abandoned = &settling->abandoned;
        {
            std::lock_guard lock(settling->mutex);
            settling->whole = document->documentEnded;
        }
        Settled settled = document->documentEnded ? awaitTheAnswer(*document, *settling)
                                                  : cancelWhenAnswered(*document, *settling);
        settling->settle(settled.fate, std::move(settled.detail));
    }
    document.reset();
    {
        std::lock_guard lock(settling->mutex);
        settling->finished = true;
    }
    settling->changed.notify_all();
}

// "43 of 107 lines", or "43 lines" when the whole job's length is not known.
std::string linesText(int sent, int whole) {
    if (whole > 0) return std::to_string(sent) + " of " + std::to_string(whole) + " lines";
    return std::to_string(sent) + (sent == 1 ? " line" : " lines");
}

// A job that went wrong, as the end tells it.
struct JobReport {
    std::string name;  // QUEUE-ID, as lpstat shows it
    int linesSent = 0;
    int jobLines = 0;    // as printerEndJob gave it
    bool whole = false;  // the whole document went out, only the answer was missing (as far as known here)
    std::string why;     // why it went wrong
    std::string lost;    // a notice known at once
    std::shared_ptr<Settling> settling;  // else an outcome still to come
    std::thread settler;

    std::string notice(const Settled& settled) const {
        const std::string head = "print job " + name;
        const Fate fate = settled.fate == Fate::pending ? Fate::uncertain : settled.fate;
        if (settled.whole.value_or(whole)) {
            if (fate == Fate::taken) return {};
            if (fate == Fate::notPrinted) return head + " was lost: " + settled.detail;
            const std::string sent = linesSent == jobLines && jobLines > 0
                                         ? "all " + std::to_string(linesSent) + " lines"
                                         : linesText(linesSent, jobLines);
            const std::string detail = settled.fate == Fate::pending
                                           ? "the CUPS scheduler has not confirmed the job"
                                           : settled.detail;
            return head + ": " + sent + " sent, but " + detail +
                   ", so it may have been lost (lpstat -W all shows whether it printed)";
        }
        const std::string failed =
            head + " failed after " + linesText(linesSent, jobLines) + ": " + why + "; ";
        if (fate == Fate::cancelled) return failed + "it was cancelled, so none of it prints";
        if (fate == Fate::notPrinted) return failed + settled.detail + ", so none of it prints";
        const std::string detail =
            settled.fate == Fate::pending ? "the CUPS scheduler has not answered since" : settled.detail;
        return failed + "it could not be cancelled, as " + detail +
               ", so it may have been lost or may print in part (lpstat -W all shows it, cancel " + name +
               " removes it)";
    }

    // Waits for the outcome until `deadline`; what is known then.
    Settled outcome(Clock::time_point deadline) const {
        std::unique_lock lock(settling->mutex);
        settling->changed.wait_until(lock, deadline, [this] { return settling->fate != Fate::pending; });
        return {settling->fate, settling->detail, settling->whole};
    }

    // Stops the settler and lets its thread go: joined once it is done with its connections (a short
    // grace for its call to notice), else left to end on its own, keeping what it shares.
    void letGo(Clock::time_point deadline) {
        if (!settler.joinable()) return;
        settling->abandon();
        std::unique_lock lock(settling->mutex);
        if (settling->changed.wait_until(lock, deadline, [this] { return settling->finished; })) {
            lock.unlock();
            settler.join();
        } else {
            settler.detach();
        }
    }
};

class CupsPrinter : public PrinterDevice {
  public:
    explicit CupsPrinter(std::string queue) : queue_(std::move(queue)) {}
    // installPrinter has finished the job and taken the notices; what is still open here goes unreported.
    ~CupsPrinter() override {
        endJob(0);
        const auto grace = Clock::now() + settlerGrace;
        for (JobReport& report : reports_) report.letGo(grace);
    }

    void sendByte(unsigned char byte) override {
        if (!session_) {
            auto session = std::make_shared<CupsSession>();
            session->queue = queue_;
            awaitingLines_ = none;
            linesSent_ = 0;
            const std::optional<int> code = runBounded(session, startJob);
            if (code && *code && session->jobId) settle(session, session->failure, false);
            if (int failed = code.value_or(printerTimeOut)) throw PrinterError{failed};
            session_ = std::move(session);
        }
        // A line goes to the scheduler in one write at its line feed, so a failure shows at the line end
        // at the latest; an endless line goes in pieces.
        pending_ += static_cast<char>(byte);
        if (byte == '\n' || pending_.size() >= pieceBytes) flush();
    }

    std::string endJob(int jobLines) override {
        if (awaitingLines_ != none) reports_[awaitingLines_].jobLines = jobLines;
        awaitingLines_ = none;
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
        if (code && session->answered) {
            // The scheduler has said no: nothing of it prints.
            JobReport report;
            report.name = jobName(*session);
            report.lost = "print job " + report.name + " was lost: " + session->failure;
            reports_.push_back(std::move(report));
        } else {
            // The document's end went out unanswered, or a worker still has the session: its settler
            // finds out which once it has it.
            const bool whole = !code || session->documentEnded;
            settle(session, code ? session->failure : noAnswerWithinCallTime(), whole);
        }
        reports_.back().jobLines = jobLines;
        awaitingLines_ = none;
        return {};
    }

    std::string lastNotices() override {
        // One wait of at most 2 s for all of them, the last part of it to let the settlers go.
        const auto end = Clock::now() + callTime;
        const auto stopAsking = end - settlerGrace;
        std::string notices;
        for (const JobReport& report : reports_) {
            const std::string notice =
                report.settling ? report.notice(report.outcome(stopAsking)) : report.lost;
            if (notice.empty()) continue;
            if (!notices.empty()) notices += "; ";
            notices += notice;
        }
        for (JobReport& report : reports_) report.letGo(end);
        reports_.clear();
        return notices;
    }

  private:
    static constexpr std::size_t pieceBytes = 512;
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    static constexpr auto settlerGrace = std::chrono::milliseconds(300);

    static std::string jobName(const CupsSession& session) {
        return session.queue + "-" + std::to_string(session.jobId);
    }

    // Hands a job that went wrong to a settler of its own, and keeps its report for the end.
    void settle(std::shared_ptr<CupsSession> session, std::string why, bool whole) {
        JobReport report;
        report.name = jobName(*session);
        report.linesSent = linesSent_;
        report.whole = whole;
        report.why = why.empty() ? noAnswerWithinCallTime() : std::move(why);
        report.settling = std::make_shared<Settling>();
        report.settler =
            startThreadWithoutSignals([document = std::move(session), settling = report.settling]() mutable {
                settleJob(std::move(document), settling);
            });
        reports_.push_back(std::move(report));
        awaitingLines_ = reports_.size() - 1;
    }

    void flush() {
        std::string bytes;
        bytes.swap(pending_);
        const std::optional<int> code =
            runBounded(session_, [bytes](CupsSession& session) { return writeBytes(session, bytes); });
        if (code == 0) {
            linesSent_ += static_cast<int>(std::count(bytes.begin(), bytes.end(), '\n'));
            return;
        }
        // The job cannot go on. Its connection stays open until the settler has cancelled it; the next
        // character starts a new job.
        std::shared_ptr<CupsSession> session = std::move(session_);
        settle(session, code ? session->failure : noAnswerWithinCallTime(), false);
        throw PrinterError{code.value_or(printerTimeOut)};
    }

    std::string queue_;
    std::shared_ptr<CupsSession> session_;  // while a job is open
    std::string pending_;                   // bytes of the current line not yet written
    int linesSent_ = 0;                     // lines of the open job that went out whole
    std::vector<JobReport> reports_;        // the jobs that went wrong, in order
    std::size_t awaitingLines_ = none;      // the report that the next endJob gives its length to
};

}  // namespace

std::unique_ptr<PrinterDevice> makeCupsPrinter(const std::string& queue) {
    return std::make_unique<CupsPrinter>(queue);
}

}  // namespace tongen
