pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import Tarnfly

// The node list panel of the link page: the link controller's node list with each node's
// type and latency, the current node's check mark and a reload. It keeps no state of its
// own; the controller's load status picks the view, and its list model announces each
// latency as it arrives, so only that row redraws.
Rectangle {
    id: page
    objectName: "nodeListPage"
    color: "white"

    // Widths of the columns around the name; the header uses the same ones.
    readonly property real pictureWidth: Units.w(44)
    readonly property real badgeWidth: Units.w(44)
    readonly property real speedWidth: Units.w(100)
    readonly property real checkWidth: Units.w(40)

    // The view of each load status; before anything was asked for, the loading view.
    readonly property int status: LinkCtrl.nodeListStatus

    CustomLoadingWidget {
        anchors.fill: parent
        visible: page.status !== Load.Success && page.status !== Load.Empty && page.status !== Load.Error
    }
    CustomEmptyWidget {
        anchors.fill: parent
        visible: page.status === Load.Empty
    }
    CustomErrorWidget {
        anchors.fill: parent
        visible: page.status === Load.Error
        onRetry: LinkCtrl.queryNodeList(true)
    }

    Item {
        objectName: "nodeListContent"
        anchors.fill: parent
        visible: page.status === Load.Success

        Rectangle {
            id: header
            objectName: "nodeListHeader"
            width: parent.width
            height: Units.h(30)
            color: "#EEEEEE"

            Label {
                objectName: "nodeListHeaderNode"
                x: page.pictureWidth + page.badgeWidth
                width: parent.width - x - page.speedWidth - page.checkWidth
                height: parent.height
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: qsTr("Node")
                font.pixelSize: Units.sp(14)
                color: AppTheme.light.text
            }
            Label {
                objectName: "nodeListHeaderSpeed"
                x: parent.width - page.speedWidth - page.checkWidth
                width: page.speedWidth
                height: parent.height
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                text: qsTr("Speed")
                font.pixelSize: Units.sp(14)
                color: AppTheme.light.text
            }
        }
        Rectangle {
            id: headerDivider
            anchors.top: header.bottom
            width: parent.width
            height: 1
            color: "#DDDDDD"
        }

        ListView {
            id: rows
            objectName: "nodeListRows"
            anchors.top: headerDivider.bottom
            anchors.bottom: footer.top
            width: parent.width
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            model: LinkCtrl.nodeList
            ScrollBar.vertical: ScrollBar {}

            delegate: Item {
                id: row
                required property int index
                required property string nodeName
                required property url picture
                required property int nodeType
                required property int speed
                required property bool current

                objectName: "nodeRow_" + index
                width: rows.width
                height: Units.h(44)

                Image {
                    objectName: "nodeIcon_" + row.index
                    x: (page.pictureWidth - width) / 2
                    anchors.verticalCenter: parent.verticalCenter
                    height: Units.h(26)
                    width: height
                    sourceSize.width: 64
                    sourceSize.height: 64
                    fillMode: Image.PreserveAspectFit
                    // The neutral node picture for a node without one the app carries.
                    source: row.picture
                }
                Rectangle {
                    x: page.pictureWidth + (page.badgeWidth - width) / 2
                    anchors.verticalCenter: parent.verticalCenter
                    width: Math.max(typeText.implicitWidth + Units.w(8), Units.w(34))
                    height: typeText.implicitHeight + Units.h(2)
                    radius: 3
                    // Deep orange for VIP, green for a free node.
                    color: row.nodeType === 4 ? "#E64A19" : "#43A047"
                    Label {
                        id: typeText
                        objectName: "nodeType_" + row.index
                        anchors.centerIn: parent
                        text: NoteConvert.nodeTypeToString(row.nodeType)
                        color: "white"
                        font.pixelSize: Units.sp(10)
                    }
                }
                Label {
                    objectName: "nodeName_" + row.index
                    x: page.pictureWidth + page.badgeWidth + Units.w(6)
                    width: parent.width - x - page.speedWidth - page.checkWidth
                    anchors.verticalCenter: parent.verticalCenter
                    text: row.nodeName
                    elide: Text.ElideRight
                    font.pixelSize: Units.sp(14)
                    color: AppTheme.light.text
                }
                Label {
                    objectName: "nodeSpeed_" + row.index
                    x: parent.width - page.speedWidth - page.checkWidth
                    width: page.speedWidth
                    anchors.verticalCenter: parent.verticalCenter
                    horizontalAlignment: Text.AlignHCenter
                    text: NoteConvert.speedToString(row.speed)
                    color: NoteConvert.speedColor(row.speed)
                    font.pixelSize: Units.sp(14)
                }
                // The column keeps its width whether the mark shows or not.
                Item {
                    x: parent.width - page.checkWidth
                    width: page.checkWidth
                    height: parent.height
                    Image {
                        objectName: "nodeCheck_" + row.index
                        anchors.centerIn: parent
                        visible: row.current
                        height: Units.h(20)
                        width: height
                        sourceSize.width: 64
                        sourceSize.height: 64
                        source: "qrc:/Tarnfly/assets/images/check_circle.svg"
                    }
                }
                Rectangle {
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: 1
                    color: "#EEEEEE"
                }
                MouseArea {
                    objectName: "nodeRowArea_" + row.index
                    anchors.fill: parent
                    // The row's node becomes the current node, and the panel closes.
                    onClicked: {
                        LinkCtrl.chooseNode(row.index);
                        LinkCtrl.showNodeList = false;
                    }
                }
            }
        }

        Rectangle {
            id: footer
            objectName: "nodeListFooter"
            anchors.bottom: parent.bottom
            width: parent.width
            height: Units.h(32)
            color: "white"

            Rectangle {
                width: parent.width
                height: 1
                color: "#DDDDDD"
            }
            AbstractButton {
                id: reload
                objectName: "nodeListReload"
                anchors.right: parent.right
                anchors.rightMargin: Units.w(8)
                anchors.verticalCenter: parent.verticalCenter
                implicitHeight: Units.h(26)
                implicitWidth: implicitHeight
                padding: Units.h(3)
                contentItem: Image {
                    source: "qrc:/Tarnfly/assets/images/refresh.svg"
                    sourceSize.width: 64
                    sourceSize.height: 64
                    fillMode: Image.PreserveAspectFit
                }
                background: Rectangle {
                    radius: width / 2
                    color: reload.down ? "#22DC5F0D" : "transparent"
                }
                onClicked: LinkCtrl.queryNodeList(true)
            }
        }
    }
}
