"""What the device end-to-end tests share: the gateway's directory with its device settings,
and the simulated platform's scenario for device logins."""
import os
import shutil

from pagetest import BIN_DIR


def write_private(path, text, mode=0o600):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def prepare(tmp, device_password, producer_password_hex):
    """The gateway program in `tmp` with a debug log flushed line by line, and the device
    password and producer password in settings files only their owner reads."""
    shutil.copy2(os.path.join(BIN_DIR, "Tarnway"), tmp)
    with open(os.path.join(tmp, "Log.properties"), "w") as f:
        f.write("[logger]\nlevel = debug\nflush = 1\n")
    write_private(os.path.join(tmp, "Tarnway.conf"), "device_password = %s\n" % device_password)
    write_private(os.path.join(tmp, "ZRP.conf"), "producer_password.1 = %s\n" % producer_password_hex)


def device_passwords(device_password, producer_password_hex):
    """The scenario's passwords for device logins, matching prepare()'s settings."""
    return {"passwords": {"*": {"password": device_password}},
            "producer_passwords": {"1": producer_password_hex}}
