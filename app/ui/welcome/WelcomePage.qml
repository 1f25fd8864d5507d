import QtQuick
import QtQuick.Controls
import Tarnfly

// The first screen: the icon, a progress bar and what the start checks are doing, or
// the error view with a retry once a run of the checks has failed. The checks start as
// soon as the screen exists; the main window replaces it when they are through.
Page {
    id: page
    objectName: "welcomePage"
    background: Rectangle { color: AppTheme.light.background }

    Component.onCompleted: WelcomeCtrl.check()

    Column {
        objectName: "welcomeLoading"
        anchors.centerIn: parent
        spacing: Units.h(10)
        visible: !WelcomeCtrl.failed

        Image {
            objectName: "welcomeLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:/Tarnfly/assets/images/icon_128.svg"
            height: Units.h(40)
            width: height
            fillMode: Image.PreserveAspectFit
            smooth: true
            sourceSize.width: width
            sourceSize.height: height
        }
        ProgressBar {
            objectName: "welcomeProgress"
            anchors.horizontalCenter: parent.horizontalCenter
            indeterminate: true
            width: Units.w(50)
            // The bar runs in the accent colour over a light track.
            palette.dark: AppTheme.accent
            background: Rectangle {
                implicitWidth: Units.w(50)
                implicitHeight: 6
                color: "#F8D6C0"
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

    CustomErrorWidget {
        objectName: "welcomeError"
        anchors.fill: parent
        visible: WelcomeCtrl.failed
        message: WelcomeCtrl.message === "" ? "" : qsTr(WelcomeCtrl.message)
        onRetry: WelcomeCtrl.check()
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
