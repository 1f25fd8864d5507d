import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Tarnfly

// The app's name on the left, who is signed in on the right, and the way to log in
// while the user is a guest. It follows the session, so a login or a logout shows here
// at once.
Item {
    id: bar
    objectName: "topBar"
    implicitHeight: Units.h(40)

    // The login button was pressed; the bar opens the login dialog itself.
    signal loginRequested()

    readonly property sessionView session: AppCtrl.session
    readonly property int userType: session.user_type
    readonly property bool guest: userType < 1

    onLoginRequested: openLoginDialog()

    // The dialogs are made for each opening and go when they close, their controllers
    // with them. The register dialog is only reached from the login dialog.
    function openDialog(component: Component): Popup {
        const dialog = component.createObject(bar) as Popup;
        if (!dialog)
            return null;
        dialog.closed.connect(dialog.destroy);
        dialog.open();
        return dialog;
    }
    function openLoginDialog() {
        const dialog = openDialog(loginDialog) as LoginDialog;
        if (dialog)
            dialog.signUpRequested.connect(() => openDialog(registerDialog));
    }

    Component {
        id: loginDialog
        LoginDialog {}
    }
    Component {
        id: registerDialog
        RegisterDialog {}
    }

    Row {
        id: brand
        objectName: "topBarBrand"
        width: Units.w(170)
        height: parent.height
        spacing: Units.w(5)

        Item { width: Units.w(10); height: 1 }
        Image {
            objectName: "topBarIcon"
            anchors.verticalCenter: parent.verticalCenter
            source: "qrc:/Tarnfly/assets/images/icon_128.svg"
            height: Units.h(30)
            width: height
            fillMode: Image.PreserveAspectFit
            sourceSize.width: width
            sourceSize.height: height
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            // The brand reads the same in both languages.
            Label {
                objectName: "topBarNameZh"
                text: "塔恩飞加速"
                color: AppTheme.accent
                font.pixelSize: Units.sp(15)
            }
            Label {
                objectName: "topBarNameEn"
                text: "TarnflySpeed"
                color: AppTheme.accent
                font.pixelSize: Units.sp(12)
            }
        }
    }

    RowLayout {
        anchors.left: brand.right
        anchors.right: parent.right
        anchors.rightMargin: Units.w(20)
        height: parent.height
        spacing: Units.w(10)

        Column {
            Layout.alignment: Qt.AlignVCenter
            Layout.fillWidth: true
            Label {
                objectName: "topBarUser"
                width: parent.width
                elide: Text.ElideRight
                text: bar.guest ? qsTr("guest") : bar.session.email
                color: "black"
                font.pixelSize: Units.sp(16)
            }
            Label {
                objectName: "topBarUserType"
                width: parent.width
                elide: Text.ElideRight
                // Translated by the converter itself.
                text: AccountTypeConvert.userTypeToString(bar.userType)
                color: Qt.rgba(0, 0, 0, 0.54)
                font.pixelSize: Units.sp(13)
            }
        }
        Button {
            id: login
            objectName: "topBarLogin"
            Layout.alignment: Qt.AlignVCenter
            visible: bar.guest
            text: qsTr("Click to Login in")
            font.pixelSize: Units.sp(13)
            leftPadding: Units.w(12)
            rightPadding: Units.w(12)
            contentItem: Label {
                text: login.text
                font: login.font
                color: AppTheme.accent
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                implicitHeight: Units.h(28)
                radius: 4
                color: login.down ? "#14DC5F0D" : "transparent"
                border.color: AppTheme.accent
                border.width: 1
            }
            onClicked: bar.loginRequested()
        }
    }
}
