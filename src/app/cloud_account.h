#pragma once
// The sign-in to the user's private database through CloudKit Web Services, as the settings show
// it: signing in opens the service's sign-in page in the browser and waits, on a worker of its own,
// for the page to send the token back to a one-use listener on 127.0.0.1; signing out forgets the
// token. Nothing here waits on the main loop.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/services.h"
#include "base/main_loop.h"
#include "base/published.h"

namespace tovrelin::cloud {
class CloudKitWebDatabase;
class CloudKitSignInListener;
}  // namespace tovrelin::cloud

namespace tovrelin::app {

class CloudKitAccount final : public CloudAccount {
public:
    // Shows an address in the user's browser; called on the worker.
    using OpenURL = std::function<void(const std::string&)>;

    // Construct and use on the loop's thread. Checks at once (on the worker) whether a sign-in is
    // held. `signInTime`: how long a sign-in waits for the browser.
    CloudKitAccount(MainLoop& loop, std::shared_ptr<cloud::CloudKitWebDatabase> database, OpenURL openURL,
                    std::chrono::milliseconds signInTime = std::chrono::minutes(5));
    ~CloudKitAccount() override;  // ends a sign-in in progress and waits for the worker

    CloudAccountSnapshot snapshot() const override { return state_.get(); }
    Subscription observe(std::function<void()> changed) override;
    void signIn() override;
    void cancelSignIn() override;
    void signOut() override;

private:
    void check();
    void settle(bool signedIn, bool failed);

    MainLoop& loop_;
    const std::shared_ptr<cloud::CloudKitWebDatabase> database_;
    const OpenURL openURL_;
    const std::chrono::milliseconds signInTime_;
    Published<CloudAccountSnapshot> state_;
    Subscription accountChanges_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::mutex listenerMutex_;  // between the loop's cancel and the worker's sign-in
    std::shared_ptr<cloud::CloudKitSignInListener> listener_;
    bool cancelRequested_ = false;

    SerialQueue worker_{"cloud-account"};  // last: joined first on destruction
};

}  // namespace tovrelin::app
