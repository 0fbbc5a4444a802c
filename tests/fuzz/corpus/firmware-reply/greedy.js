finishLatestFWDetection("4.0",
	"http://h/x")"y")tail