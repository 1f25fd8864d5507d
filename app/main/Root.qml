import QtQuick
import QtQuick.Controls
import Tarnfly

// The root of the user interface: one window whose first screen is the welcome
// screen; the main window replaces it for good once the start checks are through.
// Dialogs, the loading overlay and the notification open above both.
ApplicationWindow {
    id: root
    objectName: "rootWindow"
    title: "Tarnfly Speed"
    width: 720
    height: 526
    minimumWidth: 640
    minimumHeight: 460
    visible: true
    color: AppTheme.light.background

    // The light theme is set explicitly so that a dark system appearance does not leak in.
    palette.window: AppTheme.light.background
    palette.base: "white"
    palette.text: AppTheme.light.text
    palette.windowText: AppTheme.light.primary
    palette.button: AppTheme.light.button
    palette.buttonText: AppTheme.light.buttonText
    palette.highlight: AppTheme.accent
    palette.highlightedText: "white"

    onWidthChanged: Units.setWindowSize(width, height)
    onHeightChanged: Units.setWindowSize(width, height)
    Component.onCompleted: Units.setWindowSize(width, height)

    StackView {
        id: stack
        objectName: "rootStack"
        anchors.fill: parent
        initialItem: WelcomePage {}
    }

    Component {
        id: mainApp
        MainApp {}
    }

    // Replaces whatever is shown with the main window, with no way back; false when the
    // main window could not be made.
    function showMain() {
        const shown = stack.replace(null, mainApp, {}, StackView.Immediate);
        return shown !== null && shown.objectName === "mainApp";
    }

    LoadingOverlay {}
    NotificationToast {}
}
