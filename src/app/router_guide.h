#pragma once
// The router setup guide: a sheet with one of four screens by the presented outside-access state.
// It holds no state; the presenter hands it everything and rebuilds it on every change.

#include <QDialog>
#include <QVBoxLayout>

#include <functional>
#include <optional>
#include <string>

#include "app/settings_types.h"

namespace tovrelin::app {

inline constexpr const char* kOnlineHelpURL = "https://tovrelin.dev/support/";

struct RouterGuideInputs {
    DirectExternalPresentationState status = DirectExternalPresentationState::off;
    std::optional<std::string> error;
    bool openingRouter = false;
    std::function<void()> openRouterSettings;
    std::function<void()> allowExternal;
    std::function<void()> retry;
    std::function<void()> useLocal;
    std::function<void()> cancel;
    std::function<void()> close;
    std::function<void()> openHelp;  // the online help in the desktop's browser
};

class DirectRouterSetupGuide : public QWidget {
    Q_OBJECT
public:
    explicit DirectRouterSetupGuide(RouterGuideInputs inputs, QWidget* parent = nullptr);
    void update(RouterGuideInputs inputs);

private:
    void rebuild();
    RouterGuideInputs inputs_;
    QVBoxLayout* layout_;
};

}  // namespace tovrelin::app
