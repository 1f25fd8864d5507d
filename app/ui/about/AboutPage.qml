import QtQuick
import QtQuick.Controls
import Tarnfly

// The application's icon and version, the legal pages and the web site in the browser,
// and the upgrade offer again once this run has found a newer build.
Rectangle {
    id: page
    objectName: "aboutPage"
    color: "white"

    // True while an update check started here runs: the indicator replaces the button.
    property bool checking: false

    // An outlined button of the page, 150 wide.
    component OutlinedButton: Button {
        id: outlined
        width: Units.w(150)
        font.pixelSize: Units.sp(14)
        contentItem: Label {
            text: outlined.text
            font: outlined.font
            color: AppTheme.accent
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        background: Rectangle {
            implicitHeight: Units.h(28)
            radius: 4
            color: outlined.down ? "#14DC5F0D" : "transparent"
            border.color: AppTheme.accent
            border.width: 1
        }
    }

    Connections {
        target: UpdateCtrl
        function onCheckUpdateFinished() { page.checking = false; }
    }

    Column {
        anchors.centerIn: parent
        spacing: Units.h(12)

        Image {
            objectName: "aboutIcon"
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:/Tarnfly/assets/images/icon_128.svg"
            height: Units.h(50)
            width: height
            sourceSize.width: 128
            sourceSize.height: 128
            fillMode: Image.PreserveAspectFit
        }
        Label {
            objectName: "aboutVersion"
            anchors.horizontalCenter: parent.horizontalCenter
            // "1.2.9(30)"; before the installed version is known, nothing.
            text: PlatformConfig.versionCode === "" ? PlatformConfig.versionName
                                                     : PlatformConfig.versionName + "(" + PlatformConfig.versionCode + ")"
            font.pixelSize: Units.sp(15)
        }
        OutlinedButton {
            objectName: "aboutAgreement"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("User Agreement")
            onClicked: Host.openUrl(qsTr("agreement_url"))
        }
        OutlinedButton {
            objectName: "aboutPrivacy"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Privacy Policy")
            onClicked: Host.openUrl(qsTr("privacy_url"))
        }
        OutlinedButton {
            objectName: "aboutDisclaimer"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Disclamier")
            onClicked: Host.openUrl(qsTr("disclaimer_url"))
        }
        // Empty without a newer build known in this run; the button stays once one is.
        Item {
            objectName: "aboutUpdateArea"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Units.w(150)
            height: Units.h(28)

            BusyIndicator {
                objectName: "aboutChecking"
                anchors.centerIn: parent
                height: parent.height
                width: height
                running: page.checking
                visible: page.checking
            }
            OutlinedButton {
                objectName: "aboutCheckUpdate"
                anchors.centerIn: parent
                text: qsTr("Check update")
                visible: !page.checking && UpdateCtrl !== null && UpdateCtrl.hasNewVersion
                onClicked: {
                    page.checking = true;
                    UpdateCtrl.startCheckUpdate();
                }
            }
        }
        Label {
            objectName: "aboutWebSite"
            anchors.horizontalCenter: parent.horizontalCenter
            text: Host.webBase
            color: "#1E6FD9"
            font.underline: true
            font.pixelSize: Units.sp(15)

            MouseArea {
                anchors.fill: parent
                cursorShape: Qt.PointingHandCursor
                onClicked: Host.openUrl(Host.webBase)
            }
        }
    }
}
