import QtQuick
import QtQuick.Controls
import Tarnfly

// Shown when start-up cannot go on: the store key is unusable or the data folder cannot be had.
ApplicationWindow {
    objectName: "startupErrorWindow"
    title: "Tarnfly Speed"
    width: 520
    height: 220
    visible: true
    color: AppTheme.light.background
    palette.button: AppTheme.light.button
    palette.buttonText: AppTheme.light.buttonText
    palette.windowText: AppTheme.light.primary

    Column {
        anchors.centerIn: parent
        spacing: 16
        width: parent.width - 48
        Label {
            objectName: "startupErrorText"
            width: parent.width
            wrapMode: Text.WordWrap
            horizontalAlignment: Text.AlignHCenter
            text: qsTr("Tarnfly Speed cannot start.")
        }
        Label {
            // What exactly stopped it, with the path or setting to look at.
            objectName: "startupErrorDetail"
            width: parent.width
            wrapMode: Text.WrapAnywhere
            horizontalAlignment: Text.AlignHCenter
            text: AppCtrl.startError !== "" ? AppCtrl.startError
                  : qsTr("Its settings or data folder cannot be written. Check the permissions of your home folder and start it again.")
        }
        Button {
            objectName: "startupErrorQuit"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Quit")
            onClicked: Qt.quit()
        }
    }
}
