#pragma once
// The endpoint publisher and the punch-request answerer over the real host service and the cloud
// record database, as the shell starts and stops them.

#include <memory>

#include "app/services.h"
#include "base/main_loop.h"

namespace tovrelin::host_service {
class DirectHostService;
}
namespace tovrelin::cloud {
class CloudDatabase;
class DeferredCloudDatabase;
}  // namespace tovrelin::cloud

namespace tovrelin::app {

struct CloudLoops {
    std::unique_ptr<EndpointPublisher> endpointUpdates;
    std::unique_ptr<BackgroundLoop> punchRequests;
    std::unique_ptr<BackgroundLoop> taskNotifications;
};

// The three loops share one database; the host service must outlive them.
CloudLoops makeCloudLoops(MainLoop& loop, host_service::DirectHostService& host,
                          std::shared_ptr<cloud::CloudDatabase> database);

// The panel's view of a record store opened in the background: waiting while its file is held,
// told on the loop.
std::unique_ptr<CloudStoreStatus> cloudStoreStatus(MainLoop& loop, std::shared_ptr<cloud::DeferredCloudDatabase> store);

}  // namespace tovrelin::app
