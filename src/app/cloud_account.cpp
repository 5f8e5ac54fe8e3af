/*
 * Keeps one published account snapshot, written only on the loop's thread: by signIn() when an
 * attempt begins and by settle() when a worker job posts its result back. check(), signIn() and
 * signOut() each queue a job on worker_ that does the slow database work. Every job carries a weak
 * copy of alive_ and tests it both on the worker and again on the loop, so results for a destroyed
 * account are dropped. The listener and the cancel flag are used from both threads, under
 * listenerMutex_.
 */
#include "app/cloud_account.h"

#include "base/log.h"
#include "platform/cloudkit/cloudkit_sign_in.h"
#include "platform/cloudkit/cloudkit_web_database.h"

namespace tovrelin::app {

namespace {

const Logger& logger() {
    static const Logger log("dev.tovrelin.app", "cloud");
    return log;
}

}  // namespace

CloudKitAccount::CloudKitAccount(MainLoop& loop, std::shared_ptr<cloud::CloudKitWebDatabase> database, OpenURL openURL,
                                 std::chrono::milliseconds signInTime)
    : loop_(loop), database_(std::move(database)), openURL_(std::move(openURL)), signInTime_(signInTime) {
    // Sign-ins, sign-outs and a token the service no longer takes: the change can come on any
    // thread, while the database is busy; it is looked at again from the worker. The loop outlives
    // this account, so a change reported while the account is being destroyed touches only the loop.
    std::weak_ptr<bool> alive = alive_;
    accountChanges_ = database_->onAccountChanged([&loop = loop_, this, alive] {
        loop.post([this, alive] {
            if (alive.lock()) check();
        });
    });
    // Asked after subscribing, so that a change between the two steps is not missed.
    check();
}

// Resetting alive_ makes jobs that have not begun return at once. Cancelling the listener ends a
// running wait, which could otherwise hold up the worker's join for the whole of signInTime_.
CloudKitAccount::~CloudKitAccount() {
    accountChanges_.cancel();
    alive_.reset();
    {
        std::lock_guard lock(listenerMutex_);
        cancelRequested_ = true;
        if (listener_) listener_->cancel();
    }
}

Subscription CloudKitAccount::observe(std::function<void()> changed) {
    return state_.subscribe([changed = std::move(changed)](const CloudAccountSnapshot&) { changed(); });
}

void CloudKitAccount::check() {
    std::weak_ptr<bool> alive = alive_;
    worker_.async([this, alive] {
        if (!alive.lock()) return;
        const bool signedIn = database_->hasSignIn();  // may read the Secret Service
        loop_.post([this, alive, signedIn] {
            // A sign-in that began meanwhile settles the state itself; this older answer must not
            // end it early.
            if (!alive.lock() || state_->state == CloudAccountState::signingIn) return;
            // An earlier failure stays visible while there is still no sign-in, and is cleared
            // once one is found.
            settle(signedIn, state_->signInFailed && !signedIn);
        });
    });
}

void CloudKitAccount::settle(bool signedIn, bool failed) {
    const CloudAccountSnapshot next{signedIn ? CloudAccountState::signedIn : CloudAccountState::signedOut, failed};
    if (state_.get() != next) state_.set(next);
}

void CloudKitAccount::signIn() {
    if (state_->state == CloudAccountState::signingIn) return;
    {
        std::lock_guard lock(listenerMutex_);
        // A cancel left over from an earlier attempt would otherwise cancel the new listener as
        // soon as it exists.
        cancelRequested_ = false;
    }
    state_.set({CloudAccountState::signingIn, false});
    std::weak_ptr<bool> alive = alive_;
    worker_.async([this, alive] {
        if (!alive.lock()) return;
        bool signedIn = false;
        bool failed = false;
        try {
            // Made before the browser is opened: if the port is taken this throws, and no page is
            // shown.
            auto listener = std::make_shared<cloud::CloudKitSignInListener>(database_->configuration().signInPort);
            {
                std::lock_guard lock(listenerMutex_);
                // A cancel that came before listener_ was set found nothing to cancel; the flag
                // hands it on here.
                if (cancelRequested_) listener->cancel();
                listener_ = listener;
            }
            signedIn = cloud::signInThroughBrowser(*database_, *listener, openURL_, signInTime_);
            failed = !signedIn && !listener->cancelled();
            if (failed) logger().notice("cloud sign-in: no token came back from the browser in time");
        } catch (const std::exception& error) {
            logger().error(std::string("cloud sign-in failed: ") + error.what());
            failed = true;
        }
        {
            std::lock_guard lock(listenerMutex_);
            listener_.reset();
        }
        // A sign-in the database holds anyway outweighs a failed or cancelled attempt.
        signedIn = signedIn || database_->hasSignIn();
        loop_.post([this, alive, signedIn, failed] {
            if (alive.lock()) settle(signedIn, failed && !signedIn);
        });
    });
}

// Only ends the wait: the snapshot stays at signingIn until the worker's job posts its result.
void CloudKitAccount::cancelSignIn() {
    std::lock_guard lock(listenerMutex_);
    cancelRequested_ = true;
    if (listener_) listener_->cancel();
}

void CloudKitAccount::signOut() {
    std::weak_ptr<bool> alive = alive_;
    worker_.async([this, alive] {
        if (!alive.lock()) return;
        database_->signOut();
        loop_.post([this, alive] {
            if (alive.lock()) settle(false, false);
        });
    });
}

}  // namespace tovrelin::app
