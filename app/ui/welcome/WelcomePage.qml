import QtQuick
import QtQuick.Controls
import Tarnfly

// The first screen: the icon, a progress bar and what the start checks are doing, or
// the error view with a retry once a run of the checks has failed. The checks start as
// soon as the screen's first frame is drawn; the main window replaces it when they are
// through.
//
// This screen is what a start waits for, so it is built from plain items: no styled
// control, and the error view is made only when a run has failed.
Item {
    id: page
    objectName: "welcomePage"

    Rectangle {
        anchors.fill: parent
        color: AppTheme.light.background
    }

    // One block of the progress bar, `order` 0 leading, at `phase` (0 to 1) of its
    // crossing of a track `span` wide.
    component Block: Rectangle {
        property int order
        property real phase
        property real span
        readonly property real pitch: width + 4
        // Each block behind the leading one sets off a little later.
        readonly property real t: Math.max(0, Math.min(1, (phase - order * 0.08) / 0.76))
        readonly property real eased: t < 0.5 ? 2 * t * t : 1 - 2 * (1 - t) * (1 - t)
        color: AppTheme.accent
        // Out of sight to the left at the start, to the right at the end.
        x: (-1 - order) * pitch + (span + 4 * pitch) * eased
    }

    // The checks' network work (TLS set-up, the trust store, the first request) would
    // otherwise run on this thread before the first frame; a frame being prepared is
    // drawn before the loop's next turn, so the call waits for that turn.
    property bool checksStarted: false
    Connections {
        target: page.Window.window
        enabled: !page.checksStarted
        function onAfterAnimating() {
            page.checksStarted = true;
            startChecks.start();
        }
    }
    Timer {
        id: startChecks
        interval: 0
        onTriggered: WelcomeCtrl.check()
    }

    Column {
        objectName: "welcomeLoading"
        anchors.centerIn: parent
        spacing: Units.h(10)
        visible: !WelcomeCtrl.failed

        VectorImage {
            objectName: "welcomeLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:/Tarnfly/assets/images/icon_128.svg"
            height: Units.h(40)
            width: height
        }

        // Indeterminate: four accent blocks cross a light track from left to right, close
        // together where they enter and leave, spread out in the middle.
        Rectangle {
            id: track
            objectName: "welcomeProgress"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Units.w(50)
            height: 6
            color: "#F8D6C0"
            clip: true

            readonly property real blockWidth: Math.max(4, Math.min(16, width / 8))
            // 0 to 1 over one crossing.
            property real phase

            Block { order: 0; phase: track.phase; span: track.width; width: track.blockWidth; height: track.height }
            Block { order: 1; phase: track.phase; span: track.width; width: track.blockWidth; height: track.height }
            Block { order: 2; phase: track.phase; span: track.width; width: track.blockWidth; height: track.height }
            Block { order: 3; phase: track.phase; span: track.width; width: track.blockWidth; height: track.height }

            NumberAnimation on phase {
                from: 0
                to: 1
                duration: 2000
                loops: Animation.Infinite
                running: track.visible
            }
        }

        Label {
            objectName: "welcomeMessage"
            anchors.horizontalCenter: parent.horizontalCenter
            // The controller holds the key; the lookup here follows a language change.
            text: WelcomeCtrl.message === "" ? "" : qsTr(WelcomeCtrl.message)
            color: "#7A7A7A"
            font.pixelSize: Units.sp(14)
        }
    }

    // The error view, made the first time a run fails and kept for later failures. Named
    // by address: its type named here would be compiled, button and image included,
    // before the first frame.
    Loader {
        id: errorView
        objectName: "welcomeError"
        anchors.fill: parent
        visible: WelcomeCtrl.failed
        active: false
        onVisibleChanged: if (visible) active = true
        source: "qrc:/Tarnfly/widget/CustomErrorWidget.qml"
        onLoaded: {
            item.message = Qt.binding(() => WelcomeCtrl.message === "" ? "" : qsTr(WelcomeCtrl.message));
            item.retry.connect(() => WelcomeCtrl.check());
        }
    }

    // The running build, out of the way in a corner.
    Label {
        objectName: "welcomeVersion"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Units.w(10)
        text: PlatformConfig.versionName
        color: "#AAAAAA"
        font.pixelSize: Units.sp(11)
    }
}
