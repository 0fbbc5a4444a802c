finishLatestFWDetection("1.2.3", "http://fw.invalid/a/kestrion_1.2.3.zlm")
