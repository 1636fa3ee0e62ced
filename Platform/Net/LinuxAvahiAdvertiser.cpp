// The service advertiser on Avahi. Every Avahi object lives on the threaded poll's thread:
// callbacks run there, and calls from other threads take the poll's lock.
#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <mutex>

#include "Platform/Net/ServiceAdvertiser.h"

namespace duvela::platform {

namespace {

// How long to wait before asking again for a daemon (or a bus) that could not be reached.
constexpr unsigned retryMilliseconds = 5000;
// How soon a client whose daemon went away is replaced by one that waits for its return.
constexpr unsigned reconnectMilliseconds = 250;
// Alternative names tried in a row before the conflict is reported as a failure.
constexpr int maxRenames = 50;

// Holds the poll's lock for a scope, which keeps Avahi callbacks from running meanwhile. It is
// meant for threads other than the poll's own: callbacks already run with the lock held.
class PollLock {
  public:
    explicit PollLock(AvahiThreadedPoll* poll) : poll_(poll) { avahi_threaded_poll_lock(poll_); }
    ~PollLock() { avahi_threaded_poll_unlock(poll_); }
    PollLock(const PollLock&) = delete;
    PollLock& operator=(const PollLock&) = delete;

  private:
    AvahiThreadedPoll* poll_;
};

// The caller owns the list and must release it with avahi_string_list_free. An empty record gives
// a null list, which that function accepts.
AvahiStringList* makeTXT(const TXTRecord& txt) {
    AvahiStringList* list = nullptr;
    // avahi_string_list_add_pair prepends; adding in reverse keeps the caller's order.
    for (auto it = txt.rbegin(); it != txt.rend(); ++it) {
        list = avahi_string_list_add_pair(list, it->first.c_str(), it->second.c_str());
    }
    return list;
}

// Keeps one wanted service and works towards its registration from three sides: advertise, client
// state changes and group state changes, which meet in registerService. That method returns early
// unless there is a record, a running client and an empty group, so it can be called whenever one
// of them may have changed. Avahi gets a raw `this` as callback context, so the destructor takes
// down timer, client and poll thread before the members go.
class AvahiAdvertiser final : public ServiceAdvertiser,
                              public std::enable_shared_from_this<AvahiAdvertiser> {
  public:
    explicit AvahiAdvertiser(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}

    ~AvahiAdvertiser() override {
        if (poll_ == nullptr) return;
        // stop() releases the poll's lock before the thread is joined; joining with it held could
        // deadlock against a thread waiting for that lock.
        stop();
        avahi_threaded_poll_stop(poll_);
        avahi_threaded_poll_free(poll_);
    }

    // Starts the poll's thread without connecting to the daemon; the first advertise does that. If
    // no poll can be made, poll_ stays null, advertise reports a failure and stop does nothing.
    void begin() {
        poll_ = avahi_threaded_poll_new();
        if (poll_ == nullptr) return;
        avahi_threaded_poll_start(poll_);
    }

    void setEventHandler(EventHandler handler) override {
        std::lock_guard lock(handlerMutex_);
        handler_ = std::move(handler);
    }

    // Updates the TXT data in place, creates the first client, or resets the group and registers
    // afresh. While a retry is pending the record is merely stored, as registerService finds no
    // running client; the client made by the retry picks it up.
    void advertise(ServiceRecord record) override {
        if (poll_ == nullptr) {
            emit({Event::Kind::failed, {}, "no event loop for the service daemon"});
            return;
        }
        PollLock lock(poll_);
        // The name may be the one asked for or the one in use: with "Desk" requested and "Desk #2"
        // registered after a conflict, either counts as the same service.
        bool sameService = record_ && record_->type == record.type &&
                           record_->port == record.port &&
                           (record.name == record_->name || record.name == currentName_);
        if (sameService && group_ != nullptr && registered() && record.txt && record_->txt) {
            AvahiStringList* list = makeTXT(*record.txt);
            int result = avahi_entry_group_update_service_txt_strlst(
                group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                currentName_.c_str(), record.type.c_str(), nullptr, list);
            avahi_string_list_free(list);
            // Keeps the name first asked for, so that both names go on matching in later calls.
            record.name = record_->name;
            record_ = std::move(record);
            if (result < 0) emit({Event::Kind::failed, currentName_, avahi_strerror(result)});
            return;
        }
        // A changed name, type, port or presence of a TXT record: register afresh.
        currentName_ = record.name;
        record_ = std::move(record);
        renames_ = 0;
        // Emptying the group is what lets registerService add entries again; with the old ones
        // left in, it would return without doing anything.
        if (group_ != nullptr) avahi_entry_group_reset(group_);
        if (client_ == nullptr && !retryPending_) {
            // The first service: connect now, so every report reaches the installed handler.
            createClient();
            return;
        }
        registerService();
    }

    // Withdraws the service but leaves the poll's thread running, so advertise can start over.
    // Clearing retryPending_ matters for that: left set, it would keep advertise from creating a
    // client.
    void stop() override {
        if (poll_ == nullptr) return;
        PollLock lock(poll_);
        record_.reset();
        if (retry_ != nullptr) {
            avahi_threaded_poll_get(poll_)->timeout_free(retry_);
            retry_ = nullptr;
            retryPending_ = false;
        }
        if (client_ != nullptr) {
            // Freeing the client frees its entry groups too.
            avahi_client_free(client_);
            client_ = nullptr;
            group_ = nullptr;
        }
    }

    std::optional<std::string> registeredName() const override {
        std::lock_guard lock(registeredMutex_);
        return registered_;
    }

  private:
    // Compares with currentName_ because registered_ may still hold the name of an earlier
    // registration after a rename or a new advertise.
    bool registered() const {
        std::lock_guard lock(registeredMutex_);
        return registered_.has_value() && *registered_ == currentName_;
    }

    // Posts the event to queue_, so the handler does not run inside an Avahi callback. The task
    // holds a weak pointer and does nothing once the advertiser is gone. The handler is copied out
    // of the lock, so it may itself call setEventHandler without deadlock.
    void emit(Event event) {
        std::weak_ptr<AvahiAdvertiser> weak = weak_from_this();
        queue_->post([weak, event = std::move(event)]() {
            auto self = weak.lock();
            if (!self) return;
            EventHandler handler;
            {
                std::lock_guard lock(self->handlerMutex_);
                handler = self->handler_;
            }
            if (handler) handler(event);
        });
    }

    // Reports an outage once, however many retries fail; the flag is cleared when a client reaches
    // the running state.
    void reportUnavailable(const std::string& detail) {
        if (unavailableReported_) return;
        unavailableReported_ = true;
        emit({Event::Kind::daemonUnavailable, {}, detail});
    }

    // Needs the poll's thread or its lock. AVAHI_CLIENT_NO_FAIL lets creation succeed without a
    // running daemon. Avahi may call clientChanged before avahi_client_new returns, so the work
    // below can be a repeat: a second registerService finds the group filled, and a second report
    // is suppressed.
    void createClient() {
        int error = 0;
        AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                               &clientChanged, this, &error);
        if (client == nullptr) {
            // Typically no system bus at all; the daemon cannot be reached until one appears.
            reportUnavailable(avahi_strerror(error));
            scheduleRetry(retryMilliseconds);
            return;
        }
        client_ = client;
        AvahiClientState state = avahi_client_get_state(client);
        if (state == AVAHI_CLIENT_S_RUNNING) {
            registerService();
        } else if (state == AVAHI_CLIENT_CONNECTING) {
            // The bus is there but the daemon is not; the client waits for it to appear.
            reportUnavailable("service daemon not running");
        } else if (state == AVAHI_CLIENT_FAILURE) {
            reportUnavailable(avahi_strerror(avahi_client_errno(client)));
            scheduleRetry(retryMilliseconds);
        }
    }

    // Sets the one retry timer to now plus the delay; a further call moves the deadline instead of
    // adding a timer.
    void scheduleRetry(unsigned milliseconds) {
        timeval when{};
        avahi_elapse_time(&when, milliseconds, 0);
        const AvahiPoll* api = avahi_threaded_poll_get(poll_);
        if (retry_ == nullptr) {
            retry_ = api->timeout_new(api, &when, &retryDue, this);
        } else {
            api->timeout_update(retry_, &when);
        }
        retryPending_ = true;
    }

    // The null time disarms the timer but keeps it for reuse. Freeing the old client frees its
    // group too, so group_ is cleared with it or it would dangle.
    static void retryDue(AvahiTimeout* /*timeout*/, void* context) {
        auto* self = static_cast<AvahiAdvertiser*>(context);
        avahi_threaded_poll_get(self->poll_)->timeout_update(self->retry_, nullptr);
        self->retryPending_ = false;
        if (self->client_ != nullptr) {
            avahi_client_free(self->client_);
            self->client_ = nullptr;
            self->group_ = nullptr;
        }
        self->createClient();
    }

    static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
        auto* self = static_cast<AvahiAdvertiser*>(context);
        switch (state) {
            case AVAHI_CLIENT_S_RUNNING:
                // This can run while avahi_client_new is still at work, before createClient has
                // stored the pointer that registerService needs.
                self->client_ = client;
                self->unavailableReported_ = false;
                self->registerService();
                break;
            case AVAHI_CLIENT_S_COLLISION:
            case AVAHI_CLIENT_S_REGISTERING:
                // The host name is being (re)negotiated; services follow once it is running.
                if (self->group_ != nullptr) avahi_entry_group_reset(self->group_);
                break;
            case AVAHI_CLIENT_CONNECTING:
                self->reportUnavailable("service daemon not running");
                break;
            case AVAHI_CLIENT_FAILURE: {
                // The daemon went away (or restarted): a fresh client waits for it to return.
                int error = avahi_client_errno(client);
                {
                    std::lock_guard lock(self->registeredMutex_);
                    self->registered_.reset();
                }
                self->reportUnavailable(avahi_strerror(error));
                // Soon, but not in a tight loop when the bus itself is gone.
                self->scheduleRetry(reconnectMilliseconds);
                break;
            }
        }
    }

    void registerService() {
        if (!record_ || client_ == nullptr ||
            avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING) {
            return;
        }
        if (group_ == nullptr) {
            group_ = avahi_entry_group_new(client_, &groupChanged, this);
            if (group_ == nullptr) {
                emit({Event::Kind::failed, currentName_,
                      avahi_strerror(avahi_client_errno(client_))});
                return;
            }
        }
        // A filled group was handled by an earlier call; whoever wants a new registration resets
        // the group first.
        if (!avahi_entry_group_is_empty(group_)) return;
        // Loops over names already taken on this host, which Avahi reports at once; conflicts with
        // other hosts arrive later in groupChanged. Both count in renames_, so with maxRenames at
        // 50 the requested name and up to 50 alternatives are tried before the collision is
        // reported as a failure.
        for (;;) {
            AvahiStringList* list = record_->txt ? makeTXT(*record_->txt) : nullptr;
            int result = avahi_entry_group_add_service_strlst(
                group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0),
                currentName_.c_str(), record_->type.c_str(), nullptr, nullptr, record_->port, list);
            avahi_string_list_free(list);
            if (result == AVAHI_ERR_COLLISION && renames_ < maxRenames) {
                rename();
                avahi_entry_group_reset(group_);
                continue;
            }
            if (result < 0) {
                emit({Event::Kind::failed, currentName_, avahi_strerror(result)});
                return;
            }
            break;
        }
        int committed = avahi_entry_group_commit(group_);
        if (committed < 0) emit({Event::Kind::failed, currentName_, avahi_strerror(committed)});
    }

    // Moves to the next alternative, for example from "Desk" to "Desk #2" and then "Desk #3".
    // Avahi allocates the string, so avahi_free has to release it.
    void rename() {
        ++renames_;
        char* alternative = avahi_alternative_service_name(currentName_.c_str());
        currentName_ = alternative;
        avahi_free(alternative);
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<AvahiAdvertiser*>(context);
        // Ignores a group that is not the current one, including a callback made before
        // avahi_entry_group_new has returned and group_ is set.
        if (group != self->group_) return;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED: {
                {
                    std::lock_guard lock(self->registeredMutex_);
                    self->registered_ = self->currentName_;
                }
                self->emit({Event::Kind::registered, self->currentName_, {}});
                break;
            }
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Another host holds the name: take the next alternative and register again.
                if (self->renames_ < maxRenames) {
                    self->rename();
                    // Without the reset, registerService would find the group filled and return
                    // early.
                    avahi_entry_group_reset(group);
                    self->registerService();
                } else {
                    self->emit({Event::Kind::failed, self->currentName_, "name conflict"});
                }
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->emit(
                    {Event::Kind::failed, self->currentName_,
                     avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group)))});
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    std::shared_ptr<Queue> queue_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    AvahiTimeout* retry_ = nullptr;
    // The service as the owner asked for it; empty when stopped. It outlives a lost client, so the
    // next one can register it again.
    std::optional<ServiceRecord> record_;
    std::string currentName_;
    int renames_ = 0;
    // Set from scheduleRetry until the timer fires or stop runs. The timer object is kept after
    // firing, so retry_ being non-null does not tell.
    bool retryPending_ = false;
    bool unavailableReported_ = false;
    mutable std::mutex registeredMutex_;
    std::optional<std::string> registered_;
    std::mutex handlerMutex_;
    EventHandler handler_;
};

}  // namespace

std::shared_ptr<ServiceAdvertiser> makeServiceAdvertiser(std::shared_ptr<Queue> queue) {
    auto advertiser = std::make_shared<AvahiAdvertiser>(std::move(queue));
    advertiser->begin();
    return advertiser;
}

}  // namespace duvela::platform
