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

    // One screen at a time and no way back, so no navigation stack: the welcome screen
    // until the main window takes its place for good.
    Loader {
        id: welcome
        objectName: "rootWelcome"
        anchors.fill: parent
        sourceComponent: WelcomePage {}
    }
    Loader {
        id: main
        objectName: "rootMain"
        anchors.fill: parent
    }

    // The main window is named by its address, not by its type: a type named here would
    // be compiled, with every page and import behind it, before the welcome screen's
    // first frame. It is compiled in the background once that frame is out instead.
    readonly property url mainAppUrl: "qrc:/Tarnfly/ui/main/MainApp.qml"
    property Component mainApp: null
    property bool firstFrameOut: false

    onAfterAnimating: {
        if (!firstFrameOut) {
            firstFrameOut = true;
            // The frame being prepared now is drawn before the timer fires.
            compileMain.start();
        }
    }
    Timer {
        id: compileMain
        interval: 0
        onTriggered: {
            if (root.mainApp === null)
                root.mainApp = Qt.createComponent(root.mainAppUrl, Component.Asynchronous);
        }
    }

    // Replaces whatever is shown with the main window, with no way back; false when the
    // main window could not be made. A compilation still under way is finished here.
    function showMain() {
        if (mainApp === null || mainApp.status !== Component.Ready)
            mainApp = Qt.createComponent(mainAppUrl);
        if (mainApp.status !== Component.Ready) {
            console.error("the main window cannot be made: " + mainApp.errorString());
            return false;
        }
        main.sourceComponent = mainApp;
        if (main.item === null || main.item.objectName !== "mainApp")
            return false;
        welcome.active = false;
        return true;
    }

    // Each is made the first time it has something to show and kept from then on: the
    // welcome screen's first frame needs neither. Named by address like the main window:
    // a type named here would be compiled with the root, popups and spinner included.
    Loader {
        active: Loading.active || item !== null
        source: "qrc:/Tarnfly/widget/LoadingOverlay.qml"
    }
    Loader {
        active: Toast.active || item !== null
        source: "qrc:/Tarnfly/widget/NotificationToast.qml"
    }
}
