import QtQuick
import QtQuick.Controls
import Tarnfly

// The settings: the interface language, the network interface the tunnel last went out
// through, and logging out for a signed-in account. It keeps nothing of its own: it
// follows the application controller's language and session and the link controller's
// adapter.
Rectangle {
    id: page
    objectName: "settingsPage"
    color: "white"

    readonly property sessionView session: AppCtrl.session
    // The adapter's "ip" and "name"; either may be missing until the first connection.
    readonly property var adapter: LinkCtrl.internetAdapter

    component Divider: Rectangle {
        height: 1
        color: Qt.rgba(0, 0, 0, 0.12)
    }

    // A radio of the language row: its label reads the same in every language.
    component LanguageRadio: RadioButton {
        id: radio
        required property string code
        // The controller's language alone decides which one is selected: a click never
        // sets it here, so the choice cannot drift from what is in force.
        checkable: false
        checked: AppCtrl.language === code
        font.pixelSize: Units.sp(15)
        onClicked: {
            if (!checked)
                AppCtrl.updateLanguage(code);
        }
    }

    // More rows than a small window holds: the page scrolls, and says so while it does.
    Flickable {
        id: flick
        objectName: "settingsView"
        anchors.fill: parent
        contentWidth: width
        contentHeight: content.height
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {
            objectName: "settingsScrollBar"
            policy: size < 1 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded
        }

        Column {
            id: content
            width: flick.width

            Divider { width: parent.width }

            // Rows with a divider under each; more rows go in here.
            Column {
                id: rows
                objectName: "settingsRows"
                width: parent.width

                SettingsRow {
                    objectName: "settingsLanguage"
                    width: parent.width
                    label: qsTr("Language")

                    Row {
                        spacing: Units.w(6)
                        LanguageRadio {
                            objectName: "languageEnglish"
                            code: "en"
                            text: "English"
                        }
                        LanguageRadio {
                            objectName: "languageChinese"
                            code: "zh"
                            text: "中文"
                        }
                    }
                }
                Divider { width: parent.width }

                SettingsRow {
                    objectName: "settingsLocalNetwork"
                    width: parent.width
                    label: qsTr("Local Network")

                    Column {
                        FontMetrics {
                            id: lineMetrics
                            font.pixelSize: Units.sp(15)
                        }
                        Label {
                            objectName: "localNetworkIp"
                            anchors.right: parent.right
                            horizontalAlignment: Text.AlignRight
                            text: page.adapter ? (page.adapter.ip ?? "") : ""
                            // An absent value is still a line (and a column skips what has no width).
                            width: Math.max(implicitWidth, 1)
                            height: Math.max(implicitHeight, lineMetrics.height)
                            color: "black"
                            font.pixelSize: Units.sp(15)
                        }
                        Label {
                            objectName: "localNetworkName"
                            anchors.right: parent.right
                            horizontalAlignment: Text.AlignRight
                            text: page.adapter ? (page.adapter.name ?? "") : ""
                            // An absent value is still a line (and a column skips what has no width).
                            width: Math.max(implicitWidth, 1)
                            height: Math.max(implicitHeight, lineMetrics.height)
                            color: "black"
                            font.pixelSize: Units.sp(15)
                        }
                    }
                }
                Divider { width: parent.width }

                // The desktop's proxy matters only when programs reach the link through it.
                SystemProxyRow { width: parent.width; visible: AppCtrl.linkReach === "system_proxy" }
                Divider { width: parent.width; visible: AppCtrl.linkReach === "system_proxy" }
                LinkReachRow { width: parent.width }
                Divider { width: parent.width }
                StartOnLoginRow { width: parent.width }
                Divider { width: parent.width }
                ConnectOnStartRow { width: parent.width }
                Divider { width: parent.width }
            }

            Item {
                width: parent.width
                height: Units.h(20)
            }

            // Only for a signed-in account; hidden, it takes no room.
            Button {
                id: logout
                objectName: "logoutButton"
                anchors.horizontalCenter: parent.horizontalCenter
                visible: page.session.user_type > 0
                text: qsTr("Log Out")
                font.pixelSize: Units.sp(18)
                implicitWidth: Math.max(Units.w(200), implicitContentWidth + leftPadding + rightPadding)
                implicitHeight: Math.max(Units.h(35), implicitContentHeight + topPadding + bottomPadding)
                contentItem: Label {
                    text: logout.text
                    font: logout.font
                    color: "white"
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: 10
                    color: logout.down ? "#CC0000" : "#FF0000"
                    Rectangle {
                        z: -1
                        anchors.fill: parent
                        anchors.topMargin: 2
                        anchors.bottomMargin: -2
                        radius: parent.radius
                        color: "#33000000"
                    }
                }
                onClicked: confirm.open()
            }

            Item {
                width: parent.width
                height: Units.h(20)
            }
        }
    }

    // "Cancel" or a click outside leaves everything as it is; "OK" shows the guest at
    // once and lets the guest sign-in run on behind.
    Popup {
        id: confirm
        objectName: "logoutDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
        width: Units.w(280)
        padding: Units.w(20)
        bottomPadding: Units.h(8)

        background: Rectangle {
            objectName: "logoutDialogBox"
            color: "white"
            radius: 4
        }

        Column {
            width: parent.width
            spacing: Units.h(16)

            Label {
                objectName: "logoutDialogTitle"
                width: parent.width
                wrapMode: Text.Wrap
                text: qsTr("Log Out")
                color: "black"
                font.pixelSize: Units.sp(20)
            }
            Label {
                objectName: "logoutDialogText"
                width: parent.width
                wrapMode: Text.Wrap
                text: qsTr("Do you confirm logout?")
                color: Qt.rgba(0, 0, 0, 0.7)
                font.pixelSize: Units.sp(15)
            }
            Row {
                anchors.right: parent.right
                spacing: Units.w(8)

                Button {
                    id: logoutCancel
                    objectName: "logoutCancel"
                    flat: true
                    text: qsTr("Cancel")
                    font.pixelSize: Units.sp(15)
                    contentItem: Label {
                        text: logoutCancel.text
                        font: logoutCancel.font
                        color: AppTheme.accent
                    }
                    onClicked: confirm.close()
                }
                Button {
                    id: logoutOk
                    objectName: "logoutOk"
                    flat: true
                    text: qsTr("OK")
                    font.pixelSize: Units.sp(15)
                    contentItem: Label {
                        text: logoutOk.text
                        font: logoutOk.font
                        color: AppTheme.accent
                    }
                    onClicked: {
                        AppCtrl.startLogout();
                        confirm.close();
                    }
                }
            }
        }
    }
}
