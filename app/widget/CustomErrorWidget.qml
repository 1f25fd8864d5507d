import QtQuick
import QtQuick.Controls
import Tarnfly

// Stands in for a page's content when loading failed. It keeps no state: the page swaps
// it out once its controller leaves the error state. The page's own message is shown as
// given; without one the view says "Request Error" in the current language.
Item {
    id: view
    objectName: "customErrorWidget"

    // Set once when the page creates the view.
    property string message: ""
    // The page asks again; every user of the view handles it.
    signal retry()

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    Column {
        id: column
        anchors.centerIn: parent
        spacing: Units.h(10)

        EmptyImage {
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Label {
            objectName: "customErrorText"
            anchors.horizontalCenter: parent.horizontalCenter
            width: Math.min(implicitWidth, view.width - Units.w(40))
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: view.message !== "" ? view.message : qsTr("Request Error")
            color: AppTheme.accent
            font.pixelSize: Units.sp(14)
        }
        Button {
            id: retryButton
            objectName: "customErrorRetry"
            anchors.horizontalCenter: parent.horizontalCenter
            text: qsTr("Retry")
            font.pixelSize: Units.sp(15)
            leftPadding: Units.w(16)
            rightPadding: Units.w(16)
            topPadding: Units.h(6)
            bottomPadding: Units.h(6)
            contentItem: Label {
                text: retryButton.text
                font: retryButton.font
                color: "white"
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            // Raised: a soft shadow under the accent, deeper while pressed.
            background: Item {
                implicitWidth: Units.w(80)
                implicitHeight: Units.h(30)
                Rectangle {
                    anchors.fill: parent
                    anchors.topMargin: retryButton.down ? 2 : 1
                    anchors.bottomMargin: retryButton.down ? -3 : -2
                    radius: 3
                    color: "#33000000"
                }
                Rectangle {
                    anchors.fill: parent
                    radius: 2
                    color: retryButton.down ? Qt.darker(AppTheme.accent, 1.15) : AppTheme.accent
                }
            }
            onClicked: view.retry()
        }
    }
}
