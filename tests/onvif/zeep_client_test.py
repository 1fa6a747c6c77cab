#!/usr/bin/env python3
"""The SOAP client library a popular home-automation platform's ONVIF
integration is built on (zeep, Debian's python3-zeep), with ONVIF's own WSDL,
runs that integration's setup against the endpoint over the tests' fake core
(onvif_demo --video), every answer read by zeep against the schemas, then
moves, stops, stores and recalls a preset: each reaches its device.

  zeep_client_test.py ONVIF_DEMO WSDL_CHECKOUT SCHEMA_SCRIPT
"""
import os
import subprocess
import sys
import tempfile

from zeep import Client, Settings
from zeep.transports import Transport
from zeep.wsse.username import UsernameToken

USER, PASSWORD = "operator", "correct horse"


class LoopbackOnly(Transport):
    """Refuses to load anything but local files: the WSDL's imports are all local."""

    def load(self, url):
        if url.startswith(("http://", "https://")):
            raise IOError("no network: %s" % url)
        return super().load(url)


def main():
    demo, wsdl_checkout, schema_script = sys.argv[1:4]
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        schemas = os.path.join(folder, "schemas")
        subprocess.run([sys.executable, schema_script, wsdl_checkout, schemas], check=True, timeout=60)
        credentials = os.path.join(folder, "credentials")
        with open(credentials, "w") as file:
            file.write("%s:%s\n" % (USER, PASSWORD))
        process = subprocess.Popen([demo, credentials, "--video"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            url = process.stdout.readline().split()[1]
            base = url[: url.index("/onvif/")]
            settings = Settings(strict=True)

            def service(wsdl, binding, path):
                client = Client(os.path.join(schemas, wsdl), transport=LoopbackOnly(), settings=settings,
                                wsse=UsernameToken(USER, PASSWORD, use_digest=True))
                return client.create_service(binding, base + path)

            device = service("devicemgmt.wsdl", "{http://www.onvif.org/ver10/device/wsdl}DeviceBinding", "/onvif/device_service")
            media = service("media.wsdl", "{http://www.onvif.org/ver10/media/wsdl}MediaBinding", "/onvif/media_service")
            ptz = service("ptz.wsdl", "{http://www.onvif.org/ver20/ptz/wsdl}PTZBinding", "/onvif/ptz_service")

            device.GetSystemDateAndTime()
            information = device.GetDeviceInformation()
            capabilities = device.GetCapabilities(Category="All")
            services = device.GetServices(IncludeCapability=False)
            interfaces = device.GetNetworkInterfaces()
            profiles = media.GetProfiles()
            h264 = [p for p in profiles if p.VideoEncoderConfiguration and p.VideoEncoderConfiguration.Encoding == "H264"]
            checks = [
                ("the model", information.Model, "Dll_Model1, Dll-Model2"),
                ("the PTZ service", capabilities.PTZ.XAddr, base + "/onvif/ptz_service"),
                ("the services", len(services), 4),
                ("the interface's address", interfaces[0].Info.HwAddress, "00:00:00:00:00:00"),
                ("the H264 profiles", [p.token for p in h264], ["profile_1"]),
            ]
            for profile in h264:
                stream = media.GetStreamUri(StreamSetup={"Stream": "RTP-Unicast", "Transport": {"Protocol": "RTSP"}},
                                            ProfileToken=profile.token)
                snapshot = media.GetSnapshotUri(ProfileToken=profile.token)
                options = ptz.GetConfigurationOptions(ConfigurationToken=profile.PTZConfiguration.token)
                checks += [("the stream", stream.Uri, "rtsp://192.0.2.10:554/main"),
                           ("the snapshot", snapshot.Uri, "http://192.0.2.10/snapshot.jpg"),
                           ("the pan range", [options.Spaces.ContinuousPanTiltVelocitySpace[0].XRange.Min,
                                              options.Spaces.ContinuousPanTiltVelocitySpace[0].XRange.Max], [-1, 1]),
                           ("the pan limits", [profile.PTZConfiguration.PanTiltLimits.Range.XRange.Min,
                                               profile.PTZConfiguration.PanTiltLimits.Range.XRange.Max], [-1, 1])]
            ptz.ContinuousMove(ProfileToken="profile_1", Velocity={"PanTilt": {"x": 0.5, "y": 0}})
            ptz.Stop(ProfileToken="profile_1", PanTilt=True, Zoom=True)
            token = ptz.SetPreset(ProfileToken="profile_1", PresetName="Door")
            ptz.GotoPreset(ProfileToken="profile_1", PresetToken=token)
            presets = ptz.GetPresets(ProfileToken="profile_1")
            checks.append(("the presets", [(p.token, p.Name) for p in presets], [(token, "Door")]))
            for what, actual, expected in checks:
                if actual != expected:
                    failures.append("%s: %r, not %r" % (what, actual, expected))
        except Exception as error:  # a fault or an answer zeep cannot read
            failures.append("%s: %s" % (type(error).__name__, error))
        finally:
            process.stdin.close()
            submitted = process.stdout.read().splitlines()
            process.wait(timeout=10)
    expected = ["profile_1 move 50 0 0", "profile_1 move 0 0 0", "profile_1 store 1 Door", "profile_1 goto 1"]
    if submitted != expected:
        failures.append("the devices saw %r, not %r" % (submitted, expected))
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        sys.exit(1)
    print("zeep with ONVIF's WSDL: the setup of a home-automation integration answered, %d commands reached their device" % len(submitted))


if __name__ == "__main__":
    main()
