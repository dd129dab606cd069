"""Recorded files pushed to a relay: what the media relay needs to know of a channel that
carries one. A device asked through C_SCHEDULER_OpenChannel pushes a recorded file
(C_SG_VODFile_PushMode, from StartTime seconds) or a file's bytes (C_SG_DownLoadFile_PushMode,
from Offset); the command and its parameters go onto the channel's token line, where the
relay reads them. (Cloud storage pushes are recorded as `push` lines by answers.css_push.)"""


def open_channel_info(target):
    """The inner command of an OpenChannel request's device object and its Param
    attributes: {"inner": OptID, "params": {...}}; empty when the object carries none."""
    if target is None:
        return {}
    param = target.find("Param")
    return {"inner": target.get("OptID", ""), "params": dict(param.attrib) if param is not None else {}}
