import QtQuick
import QtQuick.Controls
import Tarnfly

// Making a new e-mail account, opened from the login dialog. Starts empty. "Sign Up" asks
// the service through the dialog's controller; a new account is signed in at once and
// the dialog closes a moment after, the login dialog not coming back. A click outside
// closes it, and the typing is lost.
Popup {
    id: dialog
    objectName: "registerDialog"

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    width: Units.w(300)
    height: Units.h(200)
    padding: Units.w(12)
    topPadding: Units.h(10)
    bottomPadding: Units.h(12)

    // Made and registered with the dialog, let go when it closes.
    property RegisterCtrl ctrl: null

    Component.onCompleted: ctrl = SignInCtrls.makeRegister()
    onClosed: {
        closeLater.stop();
        SignInCtrls.release(ctrl);
    }

    Connections {
        target: dialog.ctrl
        function onFinished(ok: bool) {
            if (ok)
                closeLater.start();
        }
    }

    Timer {
        id: closeLater
        interval: dialog.ctrl ? dialog.ctrl.closeDelayMs : 1000
        onTriggered: dialog.close()
    }

    background: Rectangle {
        objectName: "registerDialogBox"
        color: "white"
        radius: 10
    }

    // Centred, so the height the window's scale gives the dialog is shared above and below.
    Column {
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: Units.h(4)

        Label {
            objectName: "registerTitle"
            text: qsTr("Welcome Sign Up")
            color: AppTheme.accent
            font.bold: true
            font.pixelSize: Units.sp(20)
        }
        SignInField {
            id: email
            objectName: "registerEmail"
            width: parent.width
            icon: "qrc:/Tarnfly/assets/images/person.svg"
            label: qsTr("Email")
        }
        SignInField {
            id: password
            objectName: "registerPassword"
            width: parent.width
            icon: "qrc:/Tarnfly/assets/images/lock.svg"
            label: qsTr("Password")
            echoMode: TextInput.Password
        }
        Item {
            width: parent.width
            height: Units.h(6)
        }
        SignInButton {
            objectName: "registerSubmit"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Sign Up")
            ground: AppTheme.signUpGreen
            onClicked: dialog.ctrl.startRegister(email.text, password.text)
        }
    }
}
