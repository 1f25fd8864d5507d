import QtQuick
import QtQuick.Controls
import Tarnfly

// Signing in with an e-mail account, over the main window. Opens with the remembered
// account filled in. "Log In" asks the service through the dialog's controller, whose
// progress and outcome the loading overlay shows over the dialog; the dialog closes a
// moment after a success and stays with what was typed after a failure. "Sign Up" swaps
// it for the register dialog. A click outside closes it, and the typing is lost.
Popup {
    id: dialog
    objectName: "loginDialog"

    parent: Overlay.overlay
    anchors.centerIn: parent
    modal: true
    closePolicy: Popup.CloseOnPressOutside | Popup.CloseOnEscape
    width: Units.w(300)
    height: Units.h(200)
    padding: Units.w(12)
    topPadding: Units.h(10)
    bottomPadding: Units.h(12)

    // Asks the opener for the register dialog; this one has closed by then.
    signal signUpRequested()

    // Made and registered with the dialog, let go when it closes.
    property LoginCtrl ctrl: null

    Component.onCompleted: {
        ctrl = SignInCtrls.makeLogin();
        const account = AppCtrl.readAccountForForm();
        email.text = account.email;
        password.text = account.password;
    }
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

    // The success message is read on the dialog before it goes.
    Timer {
        id: closeLater
        interval: dialog.ctrl ? dialog.ctrl.closeDelayMs : 1000
        onTriggered: dialog.close()
    }

    background: Rectangle {
        objectName: "loginDialogBox"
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
            objectName: "loginTitle"
            text: qsTr("Account Login")
            color: AppTheme.accent
            font.bold: true
            font.pixelSize: Units.sp(20)
        }
        SignInField {
            id: email
            objectName: "loginEmail"
            width: parent.width
            icon: "qrc:/Tarnfly/assets/images/person.svg"
            label: qsTr("Email")
        }
        SignInField {
            id: password
            objectName: "loginPassword"
            width: parent.width
            icon: "qrc:/Tarnfly/assets/images/lock.svg"
            label: qsTr("Password")
            echoMode: TextInput.Password
        }
        Item {
            width: parent.width
            height: Units.h(6)
        }
        Item {
            width: parent.width
            height: signUp.height

            SignInButton {
                id: signUp
                objectName: "loginSignUp"
                anchors.left: parent.left
                text: qsTr("Sign Up")
                ground: AppTheme.signUpGreen
                onClicked: {
                    dialog.close();
                    dialog.signUpRequested();
                }
            }
            SignInButton {
                objectName: "loginSubmit"
                anchors.right: parent.right
                text: qsTr("Log In")
                ground: AppTheme.accent
                // Stays enabled: while the service answers, the overlay's mask takes the clicks.
                onClicked: dialog.ctrl.startLogin(email.text, password.text)
            }
        }
    }
}
