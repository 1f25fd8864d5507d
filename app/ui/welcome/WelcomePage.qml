import QtQuick
import QtQuick.Controls
import Tarnfly

// The first screen. Its start checks arrive with the welcome controller; until then it
// shows the brand and who is signed in, and nothing that pretends to check.
Page {
    id: page
    objectName: "welcomePage"
    background: Rectangle { color: AppTheme.light.background }

    Column {
        anchors.centerIn: parent
        spacing: Units.h(12)

        Image {
            objectName: "welcomeLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:/Tarnfly/assets/images/icon_128.svg"
            width: Units.w(96)
            height: width
            fillMode: Image.PreserveAspectFit
            asynchronous: true
            smooth: true
            sourceSize.width: width
            sourceSize.height: height
        }
        Label {
            objectName: "welcomeTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Tarnfly Speed"
            color: AppTheme.accent
            font.pixelSize: Units.sp(28)
            font.bold: true
        }
        Label {
            // Who the service knows us as, once the start check has signed in.
            objectName: "welcomeAccount"
            anchors.horizontalCenter: parent.horizontalCenter
            readonly property int userType: AppCtrl.session.user_type
            text: !AppCtrl.session.has_key ? "" : userType === 2 ? qsTr("VIP Member")
                  : userType === 1 ? AppCtrl.session.email : qsTr("Visitor")
            color: AppTheme.light.text
            font.pixelSize: Units.sp(14)
        }
        Label {
            objectName: "welcomeVersion"
            anchors.horizontalCenter: parent.horizontalCenter
            text: PlatformConfig.versionName
            color: "#888888"
            font.pixelSize: Units.sp(12)
        }
    }
}
