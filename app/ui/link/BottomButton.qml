import QtQuick
import QtQuick.Controls
import Tarnfly

// One button of the link page's bottom bar: a picture, a title over a smaller subtitle,
// and a trailing mark. A long title wraps onto a second line; the subtitle may hold a
// line break. A tap anywhere on it runs `clicked`.
Rectangle {
    id: button

    property string picture: ""
    property string title: ""
    property string subtitle: ""
    // "none", "checked" (a filled check circle) or "unchecked" (an empty circle).
    property string mark: "none"

    signal clicked()

    radius: Units.w(6)
    color: tap.pressed ? "#1FDC5F0D" : (tap.containsMouse ? "#0FDC5F0D" : "white")
    border.color: "#EEEEEE"

    MouseArea {
        id: tap
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }

    Row {
        anchors.fill: parent
        anchors.margins: Units.w(6)
        spacing: Units.w(6)

        Image {
            id: picture
            objectName: button.objectName + "Picture"
            anchors.verticalCenter: parent.verticalCenter
            width: Units.w(28)
            height: width
            visible: button.picture !== ""
            source: button.picture
            sourceSize.width: 64
            sourceSize.height: 64
            fillMode: Image.PreserveAspectFit
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - (picture.visible ? picture.width + parent.spacing : 0)
                   - (markItem.visible ? markItem.width + parent.spacing : 0)

            // A node's name is what tells nodes apart: a long one takes a second line
            // rather than being cut.
            Label {
                id: title
                objectName: button.objectName + "Title"
                width: parent.width
                text: button.title
                wrapMode: Text.Wrap
                maximumLineCount: 2
                color: AppTheme.light.text
                font.pixelSize: Units.sp(13)
            }
            Label {
                objectName: button.objectName + "Subtitle"
                width: parent.width
                text: button.subtitle
                elide: Text.ElideRight
                color: "grey"
                font.pixelSize: Units.sp(10)
            }
        }
        Rectangle {
            id: markItem
            objectName: button.objectName + "Mark"
            // For tests: whether the mark shows the check.
            readonly property bool checkedMark: button.mark === "checked"
            anchors.verticalCenter: parent.verticalCenter
            visible: button.mark !== "none"
            width: Units.sp(16)
            height: width
            radius: width / 2
            color: checkedMark ? AppTheme.accent : "transparent"
            border.color: checkedMark ? AppTheme.accent : "#BBBBBB"
            border.width: Math.max(1, Units.w(1.5))
            Label {
                anchors.centerIn: parent
                visible: markItem.checkedMark
                text: "\u2713"
                color: "white"
                font.pixelSize: parent.width * 0.75
                font.bold: true
            }
        }
    }
}
